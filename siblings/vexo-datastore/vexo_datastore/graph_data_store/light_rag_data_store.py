"""Graph stores backed by a LightRAG instance."""

from __future__ import annotations

import inspect
from abc import abstractmethod
from typing import Any

from vexo_datastore.exceptions import DatastoreRuntimeError
from vexo_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore

__all__ = ["BaseLightRAGDataStore", "LightRAGDataStore"]


class BaseLightRAGDataStore(BaseGraphRAGDataStore):
    """``await store.query(query=..., param=...)``: the answer, or the context text when the param asks only for it."""

    @abstractmethod
    async def query(self, query: str, param: Any = None, **kwargs: Any) -> Any:  # type: ignore[override]
        """Query the graph with LightRAG query parameters."""


class LightRAGDataStore(BaseLightRAGDataStore):
    """Delegates to a LightRAG-like object with ``aquery(query, param=...)`` (or ``query``)."""

    def __init__(self, instance: Any = None) -> None:
        self.instance = instance

    async def query(self, query: str, param: Any = None, **kwargs: Any) -> Any:  # type: ignore[override]
        if self.instance is None:
            raise DatastoreRuntimeError("No LightRAG instance is configured. Pass instance and retry.")
        method = getattr(self.instance, "aquery", None) or getattr(self.instance, "query")
        result = method(query, param=param, **kwargs)
        if inspect.isawaitable(result):
            result = await result
        return result
