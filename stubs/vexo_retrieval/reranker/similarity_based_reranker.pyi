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


def _cosine_similarity(x: Vector, y: Vector) -> float:
    """1 - the cosine distance of two vectors (0.0 when either has no direction).

    Args:
        x: The query's vector.
        y: A chunk's vector, as long as `x`.
    """


@deprecated('SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8.')
class SimilarityBasedReranker(SimilarityReranker):
    """Deprecated: use SimilarityReranker. Reranks by the similarity of chunk and query embeddings, scored per chunk (1 - cosine distance by default). Reranking is SimilarityReranker's: every chunk of the caller's comes back, no score written into them, and nothing is caught."""
    def __init__(
        self,
        embeddings: BaseEMInvoker,
        similarity_func: Callable[[Vector, Vector], float] = _cosine_similarity,
    ) -> None:
        """Rerank with `embeddings`; every construction logs a deprecation warning.

        Args:
            embeddings: The embedding invoker that embeds the query and the chunks' contents.
            similarity_func: Scores one chunk: called with the query vector first and a chunk's vector, once
                per chunk; a higher number ranks the chunk higher. Defaults to 1 - the cosine distance (0.0
                for a vector of zeros). Anything not callable, None included, raises RetrievalValueError
                before anything is set up or logged.
        """
    @classmethod
    def from_config(
        cls,
        model_id: str | ModelId,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> Self:
        """Build the reranker with an embedding invoker made for `model_id`.

        Args:
            model_id: The model, as a provider-qualified id or a ModelId, for which the invoker is built.
            credentials: The provider's credentials for the invoker. Defaults to None.
            config: The provider's further settings for the invoker, without the credentials. Defaults to
                None.
            **kwargs: Handed to the constructor: only `similarity_func` is taken; `embeddings` or any other
                keyword raises TypeError.

        Returns:
            An instance of the class it is called on, built around the new invoker.
        """
