# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval over anonymised content, with personal data masked in queries and restored in results."""

import vexo_datastore.core.filters.filter as F
import math
from typing import Any, overload
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vexo_retrieval.retriever.pii_aware_utils import (
    DEFAULT_TOP_K as PII_DEFAULT_TOP_K,
    DEFAULT_WEIGHTS,
    METADATA_ENTITIES_FIELD,
    create_entity_filter,
    validate_retrieval_params,
    validate_weights,
)
from vexo_retrieval.retriever.pii_resolver.base import BasePIIResolver
from vexo_retrieval.utils.rank_fusion import weighted_reciprocal_rank


class PIIAwareRetriever(DatastoreChunkRetriever):
    """Retrieves chunks from a store of anonymised content: the query is masked by the PII resolver, searched with and without a filter on its entities, the two rankings fused, and each result chunk restored by the resolver."""
    pii_resolver: BasePIIResolver
    weights: list[float]
    rank_constant: int
    min_candidate: int
    metadata_entities_field: str
    def __init__(
        self,
        data_store: BaseDataStore,
        pii_resolver: BasePIIResolver,
        weights: list[float] | None = None,
        rank_constant: int = 60,
        min_candidate: int = 1,
        metadata_entities_field: str = 'metadata.entities',
    ) -> None:
        """Search `data_store` through `pii_resolver`, with the fusion settings checked at once.

        Args:
            data_store: The store searched, held by reference; its vector capability runs every search.
                Anything but a BaseDataStore raises RetrievalTypeError; a store without the vector
                capability registered raises RetrievalValueError.
            pii_resolver: Masks each query and names its entities, and restores each result chunk. Anything
                but an instance of BasePIIResolver (vexo_retrieval.retriever.pii_resolver.base) raises
                RetrievalValueError.
            weights: The fusion weights [filtered search, semantic search]: exactly two finite numbers above
                0, also as read by float(), else RetrievalValueError; a pair whose sum, read as floats, is
                not 1 is scaled to sum to 1 (as floats), with a warning. Defaults to None: a copy of
                DEFAULT_WEIGHTS, [0.2, 0.8].
            rank_constant: Added to each 1-based rank before the list's weight is divided by it in the
                fusion: an int above 0 (True counts as 1), else RetrievalValueError. Defaults to 60.
            min_candidate: The fewest results each of the two searches asks for when the query names
                entities: an int above 0, else RetrievalValueError. Defaults to 1.
            metadata_entities_field: The filter path of the entity list each chunk carries; the filtered
                search keeps chunks whose list there holds any of the query's entities. Stored unchanged.
                Defaults to METADATA_ENTITIES_FIELD, "metadata.entities".
        """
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
        """Retrieve chunks for one query, or for each query of a list concurrently.

        Args:
            query: The text searched for, masked by the resolver first; None or an empty text is resolved as
                "". A list of queries is searched concurrently, one result list per query, in order;
                anything else, a tuple included, is one query. Every query of a list uses the same map and
                settings.
            query_filter: The data store's metadata filter, applied to every search: alone on the semantic
                search, joined to the entity filter by F.and_ on the filtered one. Defaults to None: no
                filter but the entity filter.
            top_k: The most chunks to return per query. Without entities it is the one search's limit,
                QueryOptions(limit=top_k); with entities each of the two searches asks for
                max(min_candidate, ceil((top_k or 10) / 2)) and the fused list is cut to top_k (0 gives an
                empty list) before the threshold. Defaults to None: without entities the store's default
                limit; with entities 10 in the count above, and the fused list is not cut.
            threshold: The lowest score kept, inclusive, compared with each chunk's own score from its
                search (never the fused one); a chunk without a score is dropped. Defaults to None: no
                threshold.
            pii_map: The caller's map from entity (clear text) to token, with which the resolver masks the
                query and names its entities. Defaults to None: an empty map.
            is_masked: True when the query already carries tokens in place of personal data: the resolver
                leaves it as it is, yet still names the map's entities, so the filtered search still runs.
                Defaults to False.
            **kwargs: Handed unchanged to every store search; a name the retriever passes itself (`filters`,
                `options`, `anonymized_query`, `pii_entities`, `merged_filter`, `per_search_k`) raises
                TypeError (given twice).

        Returns:
            The restored chunks for one query, best first; a chunk the resolver fails to restore is logged
            as a warning and comes back as the store gave it. For a list, one such list per query.
        """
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
        """Retrieve chunks for one query, or for each query of a list concurrently.

        Args:
            query: The text searched for, masked by the resolver first; None or an empty text is resolved as
                "". A list of queries is searched concurrently, one result list per query, in order;
                anything else, a tuple included, is one query. Every query of a list uses the same map and
                settings.
            query_filter: The data store's metadata filter, applied to every search: alone on the semantic
                search, joined to the entity filter by F.and_ on the filtered one. Defaults to None: no
                filter but the entity filter.
            top_k: The most chunks to return per query. Without entities it is the one search's limit,
                QueryOptions(limit=top_k); with entities each of the two searches asks for
                max(min_candidate, ceil((top_k or 10) / 2)) and the fused list is cut to top_k (0 gives an
                empty list) before the threshold. Defaults to None: without entities the store's default
                limit; with entities 10 in the count above, and the fused list is not cut.
            threshold: The lowest score kept, inclusive, compared with each chunk's own score from its
                search (never the fused one); a chunk without a score is dropped. Defaults to None: no
                threshold.
            pii_map: The caller's map from entity (clear text) to token, with which the resolver masks the
                query and names its entities. Defaults to None: an empty map.
            is_masked: True when the query already carries tokens in place of personal data: the resolver
                leaves it as it is, yet still names the map's entities, so the filtered search still runs.
                Defaults to False.
            **kwargs: Handed unchanged to every store search; a name the retriever passes itself (`filters`,
                `options`, `anonymized_query`, `pii_entities`, `merged_filter`, `per_search_k`) raises
                TypeError (given twice).

        Returns:
            The restored chunks for one query, best first; a chunk the resolver fails to restore is logged
            as a warning and comes back as the store gave it. For a list, one such list per query.
        """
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
        """Retrieve chunks for one query, or for each query of a list concurrently.

        Args:
            query: The text searched for, masked by the resolver first; None or an empty text is resolved as
                "". A list of queries is searched concurrently, one result list per query, in order;
                anything else, a tuple included, is one query. Every query of a list uses the same map and
                settings.
            query_filter: The data store's metadata filter, applied to every search: alone on the semantic
                search, joined to the entity filter by F.and_ on the filtered one. Defaults to None: no
                filter but the entity filter.
            top_k: The most chunks to return per query. Without entities it is the one search's limit,
                QueryOptions(limit=top_k); with entities each of the two searches asks for
                max(min_candidate, ceil((top_k or 10) / 2)) and the fused list is cut to top_k (0 gives an
                empty list) before the threshold. Defaults to None: without entities the store's default
                limit; with entities 10 in the count above, and the fused list is not cut.
            threshold: The lowest score kept, inclusive, compared with each chunk's own score from its
                search (never the fused one); a chunk without a score is dropped. Defaults to None: no
                threshold.
            pii_map: The caller's map from entity (clear text) to token, with which the resolver masks the
                query and names its entities. Defaults to None: an empty map.
            is_masked: True when the query already carries tokens in place of personal data: the resolver
                leaves it as it is, yet still names the map's entities, so the filtered search still runs.
                Defaults to False.
            **kwargs: Handed unchanged to every store search; a name the retriever passes itself (`filters`,
                `options`, `anonymized_query`, `pii_entities`, `merged_filter`, `per_search_k`) raises
                TypeError (given twice).

        Returns:
            The restored chunks for one query, best first; a chunk the resolver fails to restore is logged
            as a warning and comes back as the store gave it. For a list, one such list per query.
        """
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
        """The lists [filtered, semantic] fused with this retriever's weights and rank constant; no score is written.

        Args:
            doc_lists: The ranked lists to fuse, [filtered results, semantic results], best first in each. A
                number of lists other than two raises RetrievalValueError; no lists give an empty list.

        Returns:
            Each chunk once, as its first occurrence, by descending fused score (ties keep the order of
            first occurrence); no chunk's score is changed.
        """
