# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base of retrievers that answer one query or a list of queries."""

from abc import abstractmethod as abstractmethod
from typing import Any as Any, Generic as Generic, TypeAlias, TypeVar as TypeVar, overload
from vexo_core.schema import Chunk as Chunk, Component as Component, main as main
from vexo_core.utils import LoggerManager as LoggerManager
from vexo_datastore.core.filters.schema import FilterClause as FilterClause, QueryFilter as QueryFilter

T = TypeVar('T')
QueryType: TypeAlias = str | list[str]


class BaseRetriever(Component, Generic[T]):
    """Base of retrievers: one query gives T, a list of queries gives list[T]."""
    def __init__(self) -> None: ...
    @overload
    async def retrieve(self, query: str, query_filter: FilterClause | QueryFilter | None = ..., **kwargs: Any) -> T: ...
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = ...,
        **kwargs: Any,
    ) -> list[T]: ...
    @overload
    async def retrieve(
        self,
        query: None = ...,
        query_filter: FilterClause | QueryFilter | None = ...,
        **kwargs: Any,
    ) -> T: ...
    @abstractmethod
    async def _retrieve_single(self, query: str | None = ..., **kwargs: Any) -> T:
        """Retrieve for one query. Subclasses implement it."""
    async def _retrieve_batch(self, queries: list[str], **kwargs: Any) -> list[T]:
        """Retrieve for each query together; results in query order."""
