# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by a local FlagEmbedding cross-encoder model."""

from vexo_core.schema import Chunk
from vexo_core.utils import check_optional_packages
from vexo_retrieval.reranker.reranker import BaseReranker


class FlagEmbeddingReranker(BaseReranker):
    """Reranks chunks by the scores of a local FlagEmbedding reranker model, highest first."""
    def __init__(self, model_path: str, use_fp16: bool = True) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Score every (query, content) pair with the model and order the chunks by score."""
