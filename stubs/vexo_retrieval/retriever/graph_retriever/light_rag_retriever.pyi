# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Defines the retriever that queries a LightRAG knowledge graph."""

import json_repair
from pydantic import BaseModel
from typing import Any, Literal
from vexo_core.event import EventEmitter
from vexo_core.schema import Chunk
from vexo_core.utils import LoggerManager
from vexo_core.utils.imports import check_optional_packages
from vexo_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
from vexo_retrieval.retriever.graph_retriever.constants import LightRAGRetrievalSection, ReturnType
from vexo_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever


class LightRAGNode(BaseModel):
    """An entity of the knowledge graph."""
    id: int
    """The entity's id in the context; without one, its 1-based position in the section, or 0 where the section is under a "-----Entities(KG)-----" header."""
    entity: str | None = ...
    """The entity's name; "" when absent."""
    type: str | None = ...
    """The entity's type; "" when absent."""
    description: str | None = ...
    """What the context says of it; "" when absent."""
    created_at: str | None = ...
    """When it was recorded, as the context writes it; "" when absent."""
    file_path: str | None = ...
    """The source file(s) it was extracted from; "" when absent."""


class LightRAGEdge(BaseModel):
    """A relationship between two entities of the knowledge graph."""
    id: int
    """The relationship's id in the context; without one, its 1-based position in the section, or 0 where the section is under a "-----Relationships(KG)-----" header."""
    entity_source: str | None = ...
    """The name of the entity the relationship starts from (the context's "entity1"); "" when absent."""
    entity_target: str | None = ...
    """The name of the entity the relationship leads to (the context's "entity2"); "" when absent."""
    description: str | None = ...
    """What the context says of it; "" when absent."""
    created_at: str | None = ...
    """When it was recorded, as the context writes it; "" when absent."""
    file_path: str | None = ...
    """The source file(s) it was extracted from; "" when absent."""


class LightRAGRetrievalResult(BaseModel):
    """The chunks, entities and relationships of one LightRAG context."""
    chunks: list[Chunk]
    """The document chunks, in the context's order."""
    nodes: list[LightRAGNode]
    """The entities, in the context's order."""
    edges: list[LightRAGEdge]
    """The relationships, in the context's order."""


class LightRAGRetriever(BaseGraphRAGRetriever):
    """Answers a query from a LightRAG knowledge graph."""
    data_store: BaseLightRAGDataStore
    def __init__(self, data_store: BaseLightRAGDataStore) -> None:
        """Query `data_store`; the lightrag package (the "kg" extra) is checked first.

        Args:
            data_store: The LightRAG data store asked through its `query`. Held by reference, not checked.
        """
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        return_type: ReturnType | Literal['chunks', 'strings', 'string', 'dict'] = ReturnType.CHUNKS,
        only_need_context: bool | None = None,
    ) -> str | list[str] | list[Chunk] | dict[str, Any]:
        """Query the store; with only the context asked for, return its document chunks, their texts, or a dictionary of chunks, nodes and edges.

        Args:
            query: The natural-language question, passed to the back-end unchanged.
            retrieval_params: Fields of lightrag's QueryParam (mode, top_k, ...), passed on as keywords from
                a copy: the caller's dictionary is never changed. An "only_need_context" key stands in for
                the argument when that is None and is never passed on. A non-empty "filters" raises
                RetrievalValueError, the store cannot apply it; an empty one is dropped. A key QueryParam
                does not take raises its own error. Defaults to None: QueryParam's defaults.
            event_emitter: Accepted for the common signature and never used: no events are emitted. Defaults
                to None.
            return_type: The shape of a context: ReturnType.CHUNKS, its document chunks; STRINGS, their
                texts; DICT, a dictionary of its chunks, nodes and edges. Any other value, STRING included,
                returns the context text as the store gave it. Not used when the store answers rather than
                giving its context. Defaults to ReturnType.CHUNKS.
            only_need_context: True asks the store for its context only, parsed as `return_type` says; a
                false value (False, None or 0 under the key) returns the store's answer unchanged. Defaults
                to None: the "only_need_context" key of retrieval_params, else True.

        Returns:
            The parsed context in the chosen shape, or the store's own result. A section that cannot be
            parsed comes back empty, with one warning; so does a context text that holds none of the known
            sections and is not lightrag's own "nothing found" answer.
        """
    def _convert_to_chunks(self, result: str) -> list[Chunk]:
        """The document chunks of a context."""
    def _convert_to_nodes(self, result: str) -> list[LightRAGNode]:
        """The entities of a context."""
    def _convert_to_edges(self, result: str) -> list[LightRAGEdge]:
        """The relationships of a context."""
    def _postprocess_result(self, result: str) -> LightRAGRetrievalResult:
        """The chunks, entities and relationships of a context."""
