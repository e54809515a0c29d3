# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval over anonymised content, with personal data masked in queries and restored in results."""

import vexo_datastore.core.filters.filter as F
import math
from typing import Any, overload
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_retrieval import RetrievalValueError
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vexo_retrieval.retriever.pii_aware_utils import (
    DEFAULT_WEIGHTS,
    METADATA_ENTITIES_FIELD,
    create_entity_filter,
    validate_retrieval_params,
    validate_weights,
)
from vexo_retrieval.retriever.pii_resolver.base import BasePIIResolver
from vexo_retrieval.utils.rank_fusion import weighted_reciprocal_rank

PII_DEFAULT_TOP_K: int


class PIIAwareRetriever(DatastoreChunkRetriever):
    """Retrieves chunks from a store of anonymised content: the query is masked by the PII resolver, searched with and without a filter on its entities, the two rankings fused, and each result chunk restored by the resolver."""
    def __init__(
        self,
        data_store: BaseDataStore,
        pii_resolver: BasePIIResolver,
        weights: list[float] | None = None,
        rank_constant: int = 60,
        min_candidate: int = 1,
        metadata_entities_field: str = 'metadata.entities',
    ) -> None: ...
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        pii_map: dict[str, str] | None = None,
        is_masked: bool = False,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Retrieve chunks for one query, or for each query of a list concurrently."""
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        pii_map: dict[str, str] | None = None,
        is_masked: bool = False,
        **kwargs: Any,
    ) -> list[list[Chunk]]:
        """Retrieve chunks for one query, or for each query of a list concurrently."""
    @overload
    async def retrieve(
        self,
        query: None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        pii_map: dict[str, str] | None = None,
        is_masked: bool = False,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Retrieve chunks for one query, or for each query of a list concurrently."""
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        pii_map: dict[str, str] | None = None,
        is_masked: bool = False,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Mask the query, search (with and without the entity filter when the resolver names entities) and restore the results."""
    async def _semantic_only_search(
        self,
        anonymized_query: str,
        query_filter: FilterClause | QueryFilter | None,
        top_k: int | None,
        threshold: float | None,
        is_masked: bool,
        pii_entities: list[str],
        **kwargs: Any,
    ) -> list[Chunk]:
        """One vector search with the caller's filter, thresholded and restored."""
    async def _hybrid_search(
        self,
        anonymized_query: str,
        query_filter: FilterClause | QueryFilter | None,
        merged_filter: FilterClause | QueryFilter,
        top_k: int | None,
        per_search_k: int,
        threshold: float | None,
        is_masked: bool,
        pii_entities: list[str],
        **kwargs: Any,
    ) -> list[Chunk]:
        """The entity-filtered and the unfiltered search together, fused by weighted reciprocal rank, cut to top_k, thresholded on each chunk's own score and restored."""
    def _merge_entity_filter(
        self,
        query_filter: FilterClause | QueryFilter | None,
        entity_filter: FilterClause,
    ) -> FilterClause | QueryFilter:
        """The entity filter, joined to the caller's filter when there is one."""
    def _create_entity_filter(self, pii_entities: list[str]) -> FilterClause:
        """The filter on the chunks' entity list that holds for any of the entities."""
    async def _deanonymize_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """Each chunk restored by the resolver, all together, in order; a chunk whose restoration fails comes back unchanged, after a warning."""
    async def _resolve_pii(self, query: str, pii_map: dict[str, str], is_masked: bool) -> tuple[str, list[str]]:
        """The resolver's anonymised query and entities."""
    def weighted_reciprocal_rank(self, doc_lists: list[list[Chunk]]) -> list[Chunk]:
        """The lists [filtered, semantic] fused with this retriever's weights and rank constant; no score is written."""
