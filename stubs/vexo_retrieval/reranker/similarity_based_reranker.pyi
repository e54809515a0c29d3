# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Deprecated: the similarity reranker under its older name; use SimilarityReranker."""

from scipy.spatial.distance import cosine as cosine
from typing import Any as Any, Callable as Callable, Self as Self
from vexo_inference import build_em_invoker as build_em_invoker
from vexo_inference.em_invoker.em_invoker import BaseEMInvoker as BaseEMInvoker
from vexo_inference.schema import ModelId as ModelId, Vector as Vector
from vexo_retrieval.exceptions import RetrievalValueError as RetrievalValueError
from vexo_retrieval.reranker.similarity_reranker import SimilarityReranker as SimilarityReranker


class SimilarityBasedReranker(SimilarityReranker):
    """Deprecated: use SimilarityReranker. Reranks by the similarity of chunk and query embeddings, scored per chunk (1 - cosine distance by default)."""
    def __init__(self, embeddings: BaseEMInvoker, similarity_func: Callable[[Vector, Vector], float] = ...) -> None: ...
    @classmethod
    def from_config(
        cls,
        model_id: str | ModelId,
        credentials: str | dict[str, Any] | None = ...,
        config: dict[str, Any] | None = ...,
        **kwargs: Any,
    ) -> Self:
        """Build the reranker with an embedding invoker made for `model_id`."""
