# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Constants of the graph retrievers."""

from enum import StrEnum
from typing import ClassVar


class ReturnType(StrEnum):
    """The shapes a graph retriever can return."""
    CHUNKS = 'chunks'
    STRINGS = 'strings'
    STRING = 'string'
    DICT = 'dict'


class LightRAGRetrievalSection(StrEnum):
    """The headers that open the sections of a LightRAG context."""
    ENTITIES = '-----Entities(KG)-----'
    RELATIONSHIPS = '-----Relationships(KG)-----'
    DOCUMENT_CHUNKS = '-----Document Chunks(DC)-----'


class GraphitiRetrieverConfig:
    """Defaults of the Graphiti retriever."""
    DEFAULT_NUM_RESULTS: ClassVar[int]


class GraphitiRetrieverSeparators:
    """The texts that build the Graphiti retriever's one-string output."""
    FACTS: ClassVar[str]
    EPISODES: ClassVar[str]
    SECTION: ClassVar[str]
    FACT: ClassVar[str]
    EPISODE: ClassVar[str]
