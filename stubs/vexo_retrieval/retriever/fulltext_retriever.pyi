# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval through a data store's full-text capability."""

from typing import Any, overload
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_retrieval.constants import PARAM_FILTERS, PARAM_OPTIONS, PARAM_QUERY
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever


class FulltextRetriever(DatastoreChunkRetriever):
    """Retrieves chunks by full-text search, or by filter alone, from a data store."""
    def __init__(self, data_store: BaseDataStore) -> None:
        """Search `data_store`, checked at once.

        Args:
            data_store: The store searched, held by reference. Anything but a BaseDataStore raises
                RetrievalTypeError; a store without the fulltext capability registered raises
                RetrievalValueError.
        """
    @overload
    async def retrieve(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Retrieve chunks for one query, a list of queries, or by filter alone.

        Args:
            query: The text searched for. Defaults to None: a search by filter alone, with no `query`
                keyword for the store; an empty string is a query. A list of queries is searched
                concurrently, one result list per query, in order; anything else, a tuple included, is one
                query.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            **kwargs: Handed to the store's search call after `filters` and `options`, which a keyword of
                the same name replaces. This retriever filters no score: a `threshold` goes to the store
                too.

        Returns:
            The store's chunks for one query, unchanged; for a list, one such list per query.
        """
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        **kwargs: Any,
    ) -> list[list[Chunk]]:
        """Retrieve chunks for one query, a list of queries, or by filter alone.

        Args:
            query: The text searched for. Defaults to None: a search by filter alone, with no `query`
                keyword for the store; an empty string is a query. A list of queries is searched
                concurrently, one result list per query, in order; anything else, a tuple included, is one
                query.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            **kwargs: Handed to the store's search call after `filters` and `options`, which a keyword of
                the same name replaces. This retriever filters no score: a `threshold` goes to the store
                too.

        Returns:
            The store's chunks for one query, unchanged; for a list, one such list per query.
        """
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Search the store once for one query; its list comes back unchanged.

        Args:
            query: One query, handed to the store's search as `query`; None sends no `query`.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            **kwargs: Handed unchanged to the store's search call.
        """
