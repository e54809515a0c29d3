# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval through a data store's full-text capability."""

from typing import Any as Any, overload
from vexo_core.schema import Chunk as Chunk
from vexo_datastore.core.filters.schema import FilterClause as FilterClause, QueryFilter as QueryFilter
from vexo_datastore.data_store.base import BaseDataStore as BaseDataStore, CapabilityType as CapabilityType
from vexo_retrieval import RetrievalValueError as RetrievalValueError
from vexo_retrieval.constants import (
    PARAM_FILTERS as PARAM_FILTERS,
    PARAM_OPTIONS as PARAM_OPTIONS,
    PARAM_QUERY as PARAM_QUERY,
)
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever as DatastoreChunkRetriever


class FulltextRetriever(DatastoreChunkRetriever):
    """Retrieves chunks by full-text search, or by filter alone, from a data store."""
    def __init__(self, data_store: BaseDataStore) -> None: ...
    @overload
    async def retrieve(
        self,
        query: str | None = ...,
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int | None = ...,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int | None = ...,
        **kwargs: Any,
    ) -> list[list[Chunk]]: ...
    async def _retrieve_single(
        self,
        query: str | None = ...,
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int | None = ...,
        **kwargs: Any,
    ) -> list[Chunk]: ...
