# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The PII resolver that masks queries with the caller's map and restores chunks from their own."""

from vexo_core.schema import Chunk
from vexo_retrieval.retriever.pii_resolver.base import AnonymizationResult, BasePIIResolver


class MetadataPIIResolver(BasePIIResolver):
    """Masks the entities of the caller's map (entity to token) in a query, and restores each chunk from the map (token to entity) in its own metadata."""
    def __init__(self, metadata_field: str = 'pii_map') -> None: ...
    async def process_query(self, query: str, pii_map: dict[str, str], is_masked: bool = False) -> AnonymizationResult:
        """The query with each entity of the map replaced by its token (unchanged when already masked), and the map's entities in its order."""
    async def deanonymize_chunk(self, chunk: Chunk) -> Chunk:
        """The chunk itself when its metadata holds no map; else a new chunk, with the same id, score and (copied) metadata, whose content has each token replaced by its entity, in the map's order."""
    def _anonymize_with_map(self, query: str, pii_map: dict[str, str]) -> str:
        """The query with each entity replaced by its token wherever it stands alone, longest entity first."""
