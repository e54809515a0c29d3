# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The chunk retriever over one data store."""

from vexo_core.schema import Chunk as Chunk
from vexo_datastore.core.filters.schema import (
    FilterClause as FilterClause,
    QueryFilter as QueryFilter,
    QueryOptions as QueryOptions,
)
from vexo_datastore.data_store.base import BaseDataStore as BaseDataStore
from vexo_retrieval.exceptions import RetrievalTypeError as RetrievalTypeError
from vexo_retrieval.retriever.retriever import BaseRetriever as BaseRetriever


class DatastoreChunkRetriever(BaseRetriever[list[Chunk]]):  # type: ignore[misc]
    """A retriever of chunks from one data store."""
    def __init__(self, data_store: BaseDataStore) -> None: ...
    def _apply_threshold_filter(self, results: list[Chunk], threshold: float | None) -> list[Chunk]:
        """The chunks whose score is present and at least the threshold; the list itself without a threshold."""
    def _create_query_options(self, top_k: int | None) -> QueryOptions | None:
        """QueryOptions limited to top_k, or None without top_k."""
