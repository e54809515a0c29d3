# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Vector retrieval for text or media queries embedded by the store's embedding invoker."""

from typing import Any as Any, overload
from vexo_core.schema import Chunk as Chunk
from vexo_datastore.core.filters.schema import FilterClause as FilterClause, QueryFilter as QueryFilter
from vexo_datastore.data_store.base import BaseDataStore as BaseDataStore, CapabilityType as CapabilityType
from vexo_inference.schema.type_alias import EMContent as EMContent
from vexo_retrieval import RetrievalValueError as RetrievalValueError
from vexo_retrieval.retriever.vector_retriever_v2 import VectorRetriever as VectorRetriever

NOT_MULTIMODAL_ERROR: str


class MultimodalVectorRetriever(VectorRetriever):
    """Retrieves chunks for text or media queries through the store's embedding invoker."""
    def __init__(self, data_store: BaseDataStore) -> None: ...
    @staticmethod
    def _validate_store(data_store: BaseDataStore) -> None:
        """Refuse a store whose embedding invoker embeds no media."""
    @overload
    async def retrieve(
        self,
        query: EMContent,
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int | None = ...,
        threshold: float | None = ...,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    @overload
    async def retrieve(
        self,
        query: list[EMContent],
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int | None = ...,
        threshold: float | None = ...,
        **kwargs: Any,
    ) -> list[list[Chunk]]: ...
    async def _retrieve_single(
        self,
        query: EMContent,
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int | None = ...,
        threshold: float | None = ...,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    async def _retrieve_batch(self, queries: list[EMContent], **kwargs: Any) -> list[list[Chunk]]: ...
