# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The PII resolver that masks queries with the caller's map and restores chunks from their own."""

from vexo_core.schema import Chunk
from vexo_retrieval.retriever.pii_resolver.base import AnonymizationResult, BasePIIResolver


class MetadataPIIResolver(BasePIIResolver):
    """Masks the entities of the caller's map (entity to token) in a query, and restores each chunk from the map (token to entity) in its own metadata."""
    metadata_field: str
    def __init__(self, metadata_field: str = 'pii_map') -> None:
        """Restore chunks from the map under `metadata_field` in their metadata.

        Args:
            metadata_field: The metadata key under which each chunk carries its map from token to entity;
                any value is accepted. Defaults to "pii_map".
        """
    async def process_query(self, query: str, pii_map: dict[str, str], is_masked: bool = False) -> AnonymizationResult:
        """The query with each entity of the map replaced by its token (unchanged when already masked), and the map's entities in its order. Entities go longest first, case-sensitive, each replaced wherever it stands alone: where each of its ends meets a word boundary, and also where no letter, digit or underscore touches it. An entity or a query that is not a str, or such a token where its entity is found, raises TypeError.

        Args:
            query: The caller's query text.
            pii_map: The caller's map from entity (clear text) to token.
            is_masked: True when the query already carries tokens in place of personal data: it is then
                searched as it is. Defaults to False.

        Returns:
            The text to search with, and the entities to restrict the search to, named also for a masked
            query (without them the entity-filtered search never runs).
        """
    async def deanonymize_chunk(self, chunk: Chunk) -> Chunk:
        """The chunk itself when its metadata holds no map; else a new chunk, with the same id, score and (copied) metadata, whose content has each token replaced by its entity, in the map's order.

        Args:
            chunk: A retrieved chunk: its content may carry tokens, and its metadata its own map from token
                to entity.

        Returns:
            The chunk with its personal data restored: the same object or a new one.
        """
    def _anonymize_with_map(self, query: str, pii_map: dict[str, str]) -> str:
        """The query with each entity replaced by its token wherever it stands alone, longest entity first."""
