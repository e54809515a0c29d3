# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval through a data store's hybrid capability."""

from typing import Any, overload
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever


class HybridRetriever(DatastoreChunkRetriever):
    """Retrieves chunks by the data store's hybrid search."""
    def __init__(self, data_store: BaseDataStore) -> None:
        """Search `data_store`, checked at once.

        Args:
            data_store: The store searched, held by reference. Anything but a BaseDataStore raises
                RetrievalTypeError; a store without the hybrid capability registered raises
                RetrievalValueError.
        """
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Retrieve chunks for one query or for each query of a list.

        A subclass that inherits this method and gives its parameters or its result another meaning says so in its class docstring.

        Args:
            query: The text searched for; None is handed to the store as the query (the store decides
                whether it searches without one). A list of queries is searched concurrently, one result
                list per query, in order; anything else, a tuple included, is one query.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            threshold: The lowest score kept, inclusive; a chunk without a score is dropped. Defaults to
                None: the store's list as it is.
            **kwargs: Handed unchanged to the store's search call; a `filters` or `options` among them
                raises TypeError (given twice) before the store is called.

        Returns:
            The store's chunks for one query, in its order; for a list, one such list per query.
        """
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[list[Chunk]]:
        """Retrieve chunks for one query or for each query of a list.

        A subclass that inherits this method and gives its parameters or its result another meaning says so in its class docstring.

        Args:
            query: The text searched for; None is handed to the store as the query (the store decides
                whether it searches without one). A list of queries is searched concurrently, one result
                list per query, in order; anything else, a tuple included, is one query.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            threshold: The lowest score kept, inclusive; a chunk without a score is dropped. Defaults to
                None: the store's list as it is.
            **kwargs: Handed unchanged to the store's search call; a `filters` or `options` among them
                raises TypeError (given twice) before the store is called.

        Returns:
            The store's chunks for one query, in its order; for a list, one such list per query.
        """
    async def _retrieve_single(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Search the store once for one query; the threshold applies.

        Args:
            query: One query, handed to the store's search as `query`.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            threshold: The lowest score kept, inclusive; a chunk without a score is dropped. Defaults to
                None: the store's list as it is.
            **kwargs: Handed unchanged to the store's search call.
        """
