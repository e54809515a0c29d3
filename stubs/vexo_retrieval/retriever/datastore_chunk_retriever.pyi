# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The chunk retriever over one data store."""

from abc import abstractmethod
from typing import Any
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter, QueryOptions
from vexo_datastore.data_store.base import BaseDataStore
from vexo_retrieval.exceptions import RetrievalTypeError
from vexo_retrieval.retriever.retriever import BaseRetriever


class DatastoreChunkRetriever(BaseRetriever[list[Chunk]]):
    """A retriever of chunks from one data store."""
    data_store: BaseDataStore
    def __init__(self, data_store: BaseDataStore) -> None:
        """Search `data_store`; the logger is set first, then the store checked.

        Args:
            data_store: The store searched, held by reference in `data_store`. Anything but a BaseDataStore,
                None included, raises RetrievalTypeError.
        """
    def _apply_threshold_filter(self, results: list[Chunk], threshold: float | None) -> list[Chunk]:
        """The chunks whose score is present and at least the threshold; the list itself without a threshold."""
    def _create_query_options(self, top_k: int | None) -> QueryOptions | None:
        """QueryOptions limited to top_k, or None without top_k."""
    @abstractmethod
    async def _retrieve_single(self, query: str | None = None, **kwargs: Any) -> list[Chunk]:
        """Retrieve for one query. Subclasses implement it."""
