# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base of retrievers that answer one query or a list of queries."""

from abc import abstractmethod
from typing import Any, Generic, TypeAlias, TypeVar, overload
from vexo_core.schema import Chunk, Component, main
from vexo_core.utils import LoggerManager
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter

T = TypeVar('T')
QueryType: TypeAlias = str | list[str]


class BaseRetriever(Component, Generic[T]):
    """Base of retrievers: one query gives T, a list of queries gives list[T]."""
    def __init__(self) -> None:
        """Set `_logger`, the logger named after the instance's own class."""
    @overload
    async def retrieve(self, query: str, query_filter: FilterClause | QueryFilter | None = None, **kwargs: Any) -> T:
        """Retrieve for one query, or for each query of a list concurrently.

        This base catches nothing: what the subclass's hook raises reaches the caller, for a list the first failure among its queries. A subclass that inherits this method may catch failures, ignore keywords or compare `threshold` with scores of its own making: its class docstring says so.

        Args:
            query: One query, or a list of queries answered concurrently, one result per query in order;
                anything that is not a list, a tuple included, is one query. Defaults to None.
            query_filter: Handed to the hooks by name, also when None. Defaults to None.
            **kwargs: Handed unchanged to the hooks, the same values for every query of a list; what they
                mean (`top_k`, `threshold`, ...) is the subclass's.

        Returns:
            The result of one query; for a list, the results in query order.
        """
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        **kwargs: Any,
    ) -> list[T]:
        """Retrieve for one query, or for each query of a list concurrently.

        This base catches nothing: what the subclass's hook raises reaches the caller, for a list the first failure among its queries. A subclass that inherits this method may catch failures, ignore keywords or compare `threshold` with scores of its own making: its class docstring says so.

        Args:
            query: One query, or a list of queries answered concurrently, one result per query in order;
                anything that is not a list, a tuple included, is one query. Defaults to None.
            query_filter: Handed to the hooks by name, also when None. Defaults to None.
            **kwargs: Handed unchanged to the hooks, the same values for every query of a list; what they
                mean (`top_k`, `threshold`, ...) is the subclass's.

        Returns:
            The result of one query; for a list, the results in query order.
        """
    @overload
    async def retrieve(
        self,
        query: None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        **kwargs: Any,
    ) -> T:
        """Retrieve for one query, or for each query of a list concurrently.

        This base catches nothing: what the subclass's hook raises reaches the caller, for a list the first failure among its queries. A subclass that inherits this method may catch failures, ignore keywords or compare `threshold` with scores of its own making: its class docstring says so.

        Args:
            query: One query, or a list of queries answered concurrently, one result per query in order;
                anything that is not a list, a tuple included, is one query. Defaults to None.
            query_filter: Handed to the hooks by name, also when None. Defaults to None.
            **kwargs: Handed unchanged to the hooks, the same values for every query of a list; what they
                mean (`top_k`, `threshold`, ...) is the subclass's.

        Returns:
            The result of one query; for a list, the results in query order.
        """
    @abstractmethod
    async def _retrieve_single(self, query: str | None = None, **kwargs: Any) -> T:
        """Retrieve for one query. Subclasses implement it."""
    async def _retrieve_batch(self, queries: list[str], **kwargs: Any) -> list[T]:
        """Retrieve for each query together; results in query order."""
