# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The PII resolver contract: the anonymisation record and the abstract resolver."""

from abc import ABC, abstractmethod
from dataclasses import dataclass
from vexo_core.schema import Chunk
from vexo_retrieval.exceptions import RetrievalNotImplementedError


@dataclass
class AnonymizationResult:
    """What a PII resolver gives for a query: the text to search with, and the entities (clear values) on which the search is to be restricted.

    Args:
        anonymized_query: The text to search with: the query with each entity replaced by its token, or
            the query as given when it arrived masked.
        pii_entities: The entities (clear values, not tokens) on which the search is to be restricted;
            an empty list gives one unfiltered search.
    """
    anonymized_query: str
    pii_entities: list[str]


class BasePIIResolver(ABC):
    """Abstract PII resolver: masks personal data in a query with the caller's map and names the entities, and restores personal data in a retrieved chunk."""
    @abstractmethod
    async def process_query(self, query: str, pii_map: dict[str, str], is_masked: bool = False) -> AnonymizationResult:
        """The query to search with and the entities to restrict the search to; the query is left as it is when it is already masked.

        Args:
            query: The caller's query text.
            pii_map: The caller's map from entity (clear text) to token.
            is_masked: True when the query already carries tokens in place of personal data: it is then
                searched as it is. Defaults to False.

        Returns:
            The text to search with, and the entities to restrict the search to, named also for a masked
            query (without them the entity-filtered search never runs).
        """
    @abstractmethod
    async def deanonymize_chunk(self, chunk: Chunk) -> Chunk:
        """The chunk with the personal data of its tokens restored.

        Args:
            chunk: A retrieved chunk: its content may carry tokens, and its metadata its own map from token
                to entity.

        Returns:
            The chunk with its personal data restored: the same object or a new one.
        """
