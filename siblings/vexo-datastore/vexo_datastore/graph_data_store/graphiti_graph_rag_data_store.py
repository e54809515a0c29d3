"""Graph store backed by a Graphiti client.

The client is any object with a coroutine ``search(query, num_results=..., group_ids=...)``;
fact search goes through it, and retrievers that search episodes use the client
directly (``store._graphiti``).
"""

from __future__ import annotations

from typing import Any

from vexo_datastore.exceptions import DatastoreRuntimeError
from vexo_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore

__all__ = ["GraphitiGraphRAGDataStore"]


class GraphitiGraphRAGDataStore(BaseGraphRAGDataStore):
    def __init__(self, graphiti_client: Any = None, index_name: str | None = None) -> None:
        if index_name is not None and not isinstance(index_name, str):
            raise TypeError("index_name must be a string or None.")
        self._graphiti = graphiti_client
        self.index_name = index_name

    async def query(self, query: str, num_results: int = 10, **kwargs: Any) -> Any:
        """Search facts (edges) of the graph."""
        if self._graphiti is None:
            raise DatastoreRuntimeError("No Graphiti client is configured. Pass graphiti_client and retry.")
        if not isinstance(query, str):
            raise TypeError(f"query must be a string, got {type(query).__name__}.")
        if self.index_name:
            kwargs.setdefault("group_ids", [self.index_name])
        return await self._graphiti.search(query, num_results=num_results, **kwargs)
