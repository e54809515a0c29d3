# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by a local FlagEmbedding cross-encoder model."""

from vexo_core.schema import Chunk
from vexo_core.utils.imports import check_optional_packages
from vexo_retrieval.reranker.reranker import BaseReranker


class FlagEmbeddingReranker(BaseReranker):
    """Reranks chunks by the scores of a local FlagEmbedding reranker model, highest first.

    The caller's chunks come back reordered, no score written into them. The scoring is synchronous: `rerank` blocks the event loop while the model runs. Nothing is caught: the model's errors reach the caller.
    """
    def __init__(self, model_path: str, use_fp16: bool = True) -> None:
        """Load the model; needs the optional FlagEmbedding package.

        Args:
            model_path: Where the reranker model lies, handed unchanged to FlagEmbedding's FlagReranker,
                which loads it now; its errors are raised as they are.
            use_fp16: Whether the model runs with its weights reduced to 16-bit floats. Defaults to True.
        """
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Score every (query, content) pair with the model and order the chunks by score.

        Args:
            chunks: The chunks `rerank` let through: the caller's own list, neither copied nor filtered.
            query: The query exactly as the caller passed it, not stripped.

        Returns:
            A new list of the caller's chunks, highest score first, equal scores in input order, NaN scores
            last; no score is written into them. The input list itself for at most one chunk.
        """
