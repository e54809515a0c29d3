# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Deprecated: the similarity reranker under its older name; use SimilarityReranker."""

from scipy.spatial.distance import cosine
from typing import Any, Callable, Self
from vexo_inference import build_em_invoker
from vexo_inference.em_invoker.em_invoker import BaseEMInvoker
from vexo_inference.schema import ModelId, Vector
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.reranker.similarity_reranker import SimilarityReranker
from warnings import deprecated


@deprecated('SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8.')
class SimilarityBasedReranker(SimilarityReranker):
    """Deprecated: use SimilarityReranker. Reranks by the similarity of chunk and query embeddings, scored per chunk (1 - cosine distance by default)."""
    def __init__(self, embeddings: BaseEMInvoker, similarity_func: Callable[[Vector, Vector], float] = ...) -> None: ...
    @classmethod
    def from_config(
        cls,
        model_id: str | ModelId,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> Self:
        """Build the reranker with an embedding invoker made for `model_id`."""
