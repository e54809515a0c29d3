"""Base of the graph data stores."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

__all__ = ["BaseGraphRAGDataStore"]


class BaseGraphRAGDataStore(ABC):
    """A knowledge graph that answers queries."""

    @abstractmethod
    async def query(self, query: str, **kwargs: Any) -> Any:
        """Query the graph."""
