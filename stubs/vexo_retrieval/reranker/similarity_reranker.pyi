# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by the similarity of chunk and query embeddings."""

import asyncio
from typing import Callable as Callable
from vexo_core.schema import Chunk as Chunk
from vexo_inference.component import EMComponent as EMComponent
from vexo_inference.em_invoker.em_invoker import BaseEMInvoker as BaseEMInvoker
from vexo_inference.schema import EMContent as EMContent, Vector as Vector
from vexo_retrieval.exceptions import (
    RetrievalRuntimeError as RetrievalRuntimeError,
    RetrievalValueError as RetrievalValueError,
)
from vexo_retrieval.reranker.reranker import BaseReranker as BaseReranker


class SimilarityReranker(EMComponent, BaseReranker):
    """Reranks chunks by the similarity of their embeddings to the query's, highest first. The query's embedding is kept for the next call with the same text."""
    similarity_func: Callable[[Vector, Vector], float] | None
    def __init__(
        self,
        em_invoker: BaseEMInvoker,
        similarity_func: Callable[[Vector, Vector], float] | None = ...,
    ) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = ...) -> list[Chunk]:
        """Order the chunks by embedding similarity to the query."""
