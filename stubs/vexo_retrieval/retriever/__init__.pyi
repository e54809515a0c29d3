# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Module for retriever classes."""

from vexo_retrieval.retriever.ensemble_retriever_v2 import EnsembleRetriever
from vexo_retrieval.retriever.fulltext_retriever import FulltextRetriever
from vexo_retrieval.retriever.graph_retriever import LightRAGRetriever, LlamaIndexGraphRAGRetriever
from vexo_retrieval.retriever.hierarchical_retriever import HierarchicalRetriever
from vexo_retrieval.retriever.hybrid_retriever import HybridRetriever
from vexo_retrieval.retriever.multimodal_vector_retriever import MultimodalVectorRetriever
from vexo_retrieval.retriever.nimbrel_retriever import NimbrelWebRetriever
from vexo_retrieval.retriever.parent_document_retriever import ParentDocumentRetriever
from vexo_retrieval.retriever.pii_aware_retriever import PIIAwareRetriever
from vexo_retrieval.retriever.sql_retriever import BasicSQLRetriever
from vexo_retrieval.retriever.vector_retriever_v2 import VectorRetriever

__all__ = [
    'BasicSQLRetriever',
    'EnsembleRetriever',
    'FulltextRetriever',
    'HierarchicalRetriever',
    'HybridRetriever',
    'LightRAGRetriever',
    'LlamaIndexGraphRAGRetriever',
    'MultimodalVectorRetriever',
    'ParentDocumentRetriever',
    'PIIAwareRetriever',
    'NimbrelWebRetriever',
    'VectorRetriever',
]
