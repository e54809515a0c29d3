"""Data-store base class and capability handles.

A store registers the capabilities it offers; each capability is reached
through a handle attribute (``store.vector``, ``store.fulltext``,
``store.hybrid``, ``store.sql``, ``store.graph``). Reading the handle of a
capability that is not registered raises :class:`CapabilityNotRegisteredError`
(an ``AttributeError``, so ``hasattr(store, "vector")`` is false).
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Iterable
from enum import StrEnum
from typing import TYPE_CHECKING, Any

from vexo_core.schema.chunk import Chunk
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter, QueryOptions
from vexo_datastore.exceptions import CapabilityNotRegisteredError, DatastoreTypeError

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "BaseDataStore",
    "CapabilityType",
    "FulltextCapability",
    "GraphCapability",
    "HybridCapability",
    "SQLCapability",
    "VectorCapability",
]

Filters = FilterClause | QueryFilter | None


class CapabilityType(StrEnum):
    """Kinds of search a store can offer."""

    VECTOR = "vector"
    FULLTEXT = "fulltext"
    HYBRID = "hybrid"
    SQL = "sql"
    GRAPH = "graph"

    def __repr__(self) -> str:
        # Lists of capabilities read naturally in messages: ['vector', 'fulltext'].
        return repr(self.value)


class VectorCapability(ABC):
    """Similarity search over embeddings made by ``em_invoker``."""

    em_invoker: Any = None

    @abstractmethod
    async def retrieve(
        self, query: Any, filters: Filters = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """Embed ``query`` and return the most similar chunks, best first."""

    @abstractmethod
    async def retrieve_by_vector(
        self, vector: list[float], filters: Filters = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """Return the chunks most similar to a ready vector, best first."""


class FulltextCapability(ABC):
    """Keyword search; without a query, a filter-only listing."""

    @abstractmethod
    async def retrieve(
        self, query: str | None = None, filters: Filters = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """Return the chunks that match ``query`` (best first) and ``filters``."""


class HybridCapability(ABC):
    """Keyword and vector search fused into one ranking."""

    @abstractmethod
    async def retrieve(
        self, query: str, filters: Filters = None, options: QueryOptions | None = None, **kwargs: Any
    ) -> list[Chunk]:
        """Return the best chunks of the fused ranking."""


class SQLCapability(ABC):
    """SQL over the store's tables."""

    @abstractmethod
    async def query(
        self, query: str, params: dict[str, Any] | list[Any] | None = None, max_rows: int | None = None
    ) -> "pd.DataFrame":
        """Run one statement and return its rows as a data frame."""


class GraphCapability(ABC):
    """Graph queries."""

    @abstractmethod
    async def query(self, query: str, **kwargs: Any) -> Any:
        """Run one graph query."""


_HANDLE_TYPES: dict[CapabilityType, type] = {
    CapabilityType.VECTOR: VectorCapability,
    CapabilityType.FULLTEXT: FulltextCapability,
    CapabilityType.HYBRID: HybridCapability,
    CapabilityType.SQL: SQLCapability,
    CapabilityType.GRAPH: GraphCapability,
}


class BaseDataStore:
    """A data store: a set of registered capabilities, each with its handle."""

    def __init__(self) -> None:
        self._capabilities: dict[CapabilityType, Any] = {}

    def _capability_table(self) -> dict[CapabilityType, Any]:
        # Subclasses that forget to call __init__ still get an empty table.
        table = self.__dict__.get("_capabilities")
        if table is None:
            table = {}
            self.__dict__["_capabilities"] = table
        return table

    def register_capability(self, capability_type: CapabilityType | str, handle: Any) -> None:
        """Offer ``capability_type`` through ``handle``, which must implement that capability's interface."""
        try:
            capability = CapabilityType(capability_type)
        except ValueError:
            raise ValueError(
                f"Unknown capability {capability_type!r}. Use one of {[c.value for c in CapabilityType]}."
            ) from None
        expected = _HANDLE_TYPES[capability]
        if not isinstance(handle, expected):
            raise DatastoreTypeError(
                f"A {capability.value} handle must be a {expected.__name__}, got {type(handle).__name__}."
            )
        self._capability_table()[capability] = handle

    def unregister_capability(self, capability_type: CapabilityType | str) -> None:
        self._capability_table().pop(CapabilityType(capability_type), None)

    @property
    def registered_capabilities(self) -> list[CapabilityType]:
        """The registered capabilities, in registration order (a new list on every read)."""
        return list(self._capability_table())

    def has_capability(self, capability_type: CapabilityType | str) -> bool:
        return CapabilityType(capability_type) in self._capability_table()

    def get_capability(self, capability_type: CapabilityType | str) -> Any:
        capability = CapabilityType(capability_type)
        table = self._capability_table()
        if capability not in table:
            raise CapabilityNotRegisteredError(
                f"The {capability.value} capability is not registered on this {type(self).__name__}. "
                f"Registered capabilities: {list(table)}. Use a store that registers it and retry."
            )
        return table[capability]

    @property
    def vector(self) -> VectorCapability:
        return self.get_capability(CapabilityType.VECTOR)

    @property
    def fulltext(self) -> FulltextCapability:
        return self.get_capability(CapabilityType.FULLTEXT)

    @property
    def hybrid(self) -> HybridCapability:
        return self.get_capability(CapabilityType.HYBRID)

    @property
    def sql(self) -> SQLCapability:
        return self.get_capability(CapabilityType.SQL)

    @property
    def graph(self) -> GraphCapability:
        return self.get_capability(CapabilityType.GRAPH)

    async def query(
        self, query: str, params: dict[str, Any] | list[Any] | None = None, max_rows: int | None = None
    ) -> "pd.DataFrame":
        """Run SQL through the store's SQL capability."""
        return await self.sql.query(query, params=params, max_rows=max_rows)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(capabilities={self.registered_capabilities})"


def as_capability_types(values: Iterable[CapabilityType | str]) -> list[CapabilityType]:
    """Validate a collection of capability names, keeping their order and dropping repeats."""
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        raise TypeError("capabilities must be a collection of CapabilityType members or names.")
    result: list[CapabilityType] = []
    for value in values:
        try:
            capability = CapabilityType(value)
        except ValueError:
            raise ValueError(
                f"Unknown capability {value!r}. Use one of {[c.value for c in CapabilityType]}."
            ) from None
        if capability not in result:
            result.append(capability)
    return result
