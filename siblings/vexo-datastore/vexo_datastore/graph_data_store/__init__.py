"""Graph data stores."""

from vexo_datastore.graph_data_store.graph_rag_data_store import BaseGraphRAGDataStore
from vexo_datastore.graph_data_store.graphiti_graph_rag_data_store import GraphitiGraphRAGDataStore
from vexo_datastore.graph_data_store.in_memory import InMemoryGraphitiClient, InMemoryLightRAG
from vexo_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore, LightRAGDataStore
from vexo_datastore.graph_data_store.llama_index_graph_rag_data_store import LlamaIndexGraphRAGDataStore

__all__ = [
    "BaseGraphRAGDataStore",
    "BaseLightRAGDataStore",
    "GraphitiGraphRAGDataStore",
    "InMemoryGraphitiClient",
    "InMemoryLightRAG",
    "LightRAGDataStore",
    "LlamaIndexGraphRAGDataStore",
]
