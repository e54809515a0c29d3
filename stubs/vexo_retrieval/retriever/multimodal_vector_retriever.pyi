# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Vector retrieval for text or media queries embedded by the store's embedding invoker."""

from typing import Any, overload
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_inference.schema.type_alias import EMContent
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.vector_retriever_v2 import VectorRetriever

NOT_MULTIMODAL_ERROR: str


class MultimodalVectorRetriever(VectorRetriever):
    """Retrieves chunks for text or media queries through the store's embedding invoker."""
    def __init__(self, data_store: BaseDataStore) -> None:
        """Search `data_store` by the vectors its own embedding invoker makes, checked at once.

        Args:
            data_store: The store searched, held by reference. Anything but a BaseDataStore raises
                RetrievalTypeError; a store without the vector capability, or whose embedding invoker
                (`data_store.vector.em_invoker`) supports no attachments, raises RetrievalValueError.
        """
    @staticmethod
    def _validate_store(data_store: BaseDataStore) -> None:
        """Refuse a store whose embedding invoker embeds no media."""
    @overload
    async def retrieve(
        self,
        query: EMContent,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Retrieve chunks for one query or for each query of a list.

        Args:
            query: Text or media content, turned into a vector by the store's embedding invoker exactly as
                given. A list of queries is searched concurrently, one result list per query, in order;
                anything else, a tuple included, is one query.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            threshold: The lowest score kept, inclusive; a chunk without a score is dropped. Defaults to
                None: the store's list as it is.
            **kwargs: Handed unchanged to the store's search by vector; a `vector`, `filters` or `options`
                among them raises TypeError (given twice) before the store is called.

        Returns:
            The store's chunks for one query, in its order; for a list, one such list per query.
        """
    @overload
    async def retrieve(
        self,
        query: list[EMContent],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[list[Chunk]]:
        """Retrieve chunks for one query or for each query of a list.

        Args:
            query: Text or media content, turned into a vector by the store's embedding invoker exactly as
                given. A list of queries is searched concurrently, one result list per query, in order;
                anything else, a tuple included, is one query.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            threshold: The lowest score kept, inclusive; a chunk without a score is dropped. Defaults to
                None: the store's list as it is.
            **kwargs: Handed unchanged to the store's search by vector; a `vector`, `filters` or `options`
                among them raises TypeError (given twice) before the store is called.

        Returns:
            The store's chunks for one query, in its order; for a list, one such list per query.
        """
    async def _retrieve_single(
        self,
        query: EMContent,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Embed one query, search the store by its vector; the threshold applies.

        Args:
            query: One query, embedded as given.
            query_filter: The data store's metadata filter, handed to the search as `filters`. Defaults to
                None: no filter.
            top_k: The most chunks to return per query, handed to the store as QueryOptions(limit=top_k)
                without a range check of its own. Defaults to None: the store's default limit.
            threshold: The lowest score kept, inclusive; a chunk without a score is dropped. Defaults to
                None: the store's list as it is.
            **kwargs: Handed unchanged to the store's search call.
        """
    async def _retrieve_batch(self, queries: list[EMContent], **kwargs: Any) -> list[list[Chunk]]: ...
