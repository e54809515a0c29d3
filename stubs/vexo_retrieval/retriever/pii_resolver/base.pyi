# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The PII resolver contract: the anonymisation record and the abstract resolver."""

from abc import ABC, abstractmethod
from dataclasses import dataclass
from vexo_core.schema import Chunk
from vexo_retrieval.exceptions import RetrievalNotImplementedError


@dataclass
class AnonymizationResult:
    """What a PII resolver gives for a query: the text to search with, and the entities (clear values) on which the search is to be restricted."""
    anonymized_query: str
    pii_entities: list[str]


class BasePIIResolver(ABC):
    """Abstract PII resolver: masks personal data in a query with the caller's map and names the entities, and restores personal data in a retrieved chunk."""
    @abstractmethod
    async def process_query(self, query: str, pii_map: dict[str, str], is_masked: bool = False) -> AnonymizationResult:
        """The query to search with and the entities to restrict the search to; the query is left as it is when it is already masked."""
    @abstractmethod
    async def deanonymize_chunk(self, chunk: Chunk) -> Chunk:
        """The chunk with the personal data of its tokens restored."""
