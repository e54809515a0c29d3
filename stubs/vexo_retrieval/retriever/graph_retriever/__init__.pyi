# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A package for knowledge graph retrieval."""

from vexo_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever import GraphitiGraphRAGRetriever
from vexo_retrieval.retriever.graph_retriever.light_rag_retriever import LightRAGRetriever
from vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever import LlamaIndexGraphRAGRetriever

__all__ = ['GraphitiGraphRAGRetriever', 'LightRAGRetriever', 'LlamaIndexGraphRAGRetriever']
