"""Property-graph store for LlamaIndex retrieval.

The store carries the models that LlamaIndex retrieval uses (``llm`` and
``embed_model``, given as invokers) and says whether it answers vector queries
itself. The graph itself is held by the LlamaIndex side: a property-graph store
given as ``graph_store``, whose attributes the store lends (so LlamaIndex can
use this store wherever it takes a property-graph store).
"""

from __future__ import annotations

from typing import Any

from vexo_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore

__all__ = ["LlamaIndexGraphRAGDataStore"]


class LlamaIndexGraphRAGDataStore(BaseGraphRAGDataStore):
    def __init__(
        self,
        lm_invoker: Any = None,
        em_invoker: Any = None,
        supports_vector_queries: bool = False,
        graph_store: Any = None,
    ) -> None:
        if not isinstance(supports_vector_queries, bool):
            raise TypeError("supports_vector_queries must be a bool.")
        self.llm = lm_invoker
        self.embed_model = em_invoker
        self.supports_vector_queries = supports_vector_queries
        self.graph_store = graph_store

    def __getattr__(self, name: str) -> Any:
        # Only for attributes the store lacks itself; never for dunders, so
        # copying and pickling see a plain object.
        graph_store = self.__dict__.get("graph_store")
        if graph_store is None or name.startswith("__"):
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return getattr(graph_store, name)

    async def query(self, query: str, **kwargs: Any) -> Any:
        if self.graph_store is None or not callable(getattr(self.graph_store, "structured_query", None)):
            raise NotImplementedError("This store has no graph store that answers structured queries.")
        return self.graph_store.structured_query(query, **kwargs)
