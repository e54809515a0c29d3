# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Modules concerning the rerankers used in Gen AI applications."""

from vexo_retrieval.reranker._legacy_jina_errors import JinaAPIError, JinaClientError, JinaServerError
from vexo_retrieval.reranker.cohere_bedrock_reranker import CohereBedrockReranker
from vexo_retrieval.reranker.dm_reranker import DMReranker
from vexo_retrieval.reranker.flag_embedding_reranker import FlagEmbeddingReranker
from vexo_retrieval.reranker.jina_reranker import JinaReranker
from vexo_retrieval.reranker.similarity_based_reranker import SimilarityBasedReranker
from vexo_retrieval.reranker.similarity_reranker import SimilarityReranker
from vexo_retrieval.reranker.tei_reranker import TEIReranker

__all__ = [
    'CohereBedrockReranker',
    'DMReranker',
    'FlagEmbeddingReranker',
    'JinaAPIError',
    'JinaClientError',
    'JinaReranker',
    'JinaServerError',
    'SimilarityBasedReranker',
    'SimilarityReranker',
    'TEIReranker',
]
