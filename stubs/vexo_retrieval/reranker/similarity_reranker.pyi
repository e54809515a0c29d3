# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by the similarity of chunk and query embeddings."""

import asyncio
from typing import Callable
from vexo_core.schema import Chunk
from vexo_inference.component import EMComponent
from vexo_inference.em_invoker.em_invoker import BaseEMInvoker
from vexo_inference.schema import EMContent, Vector
from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker


class SimilarityReranker(EMComponent, BaseReranker):
    """Reranks chunks by the similarity of their embeddings to the query's, highest first. The query's embedding is kept for the next call with the same text.

    The result holds every chunk of the caller's, no score written into them. Nothing is caught: the embedding invoker's and the similarity function's errors reach the caller.
    """
    similarity_func: Callable[[Vector, Vector], float] | None
    def __init__(
        self,
        em_invoker: BaseEMInvoker,
        similarity_func: Callable[[Vector, Vector], float] | None = None,
    ) -> None:
        """Rerank with `em_invoker`'s embeddings; the query's cache starts empty.

        Args:
            em_invoker: The embedding invoker that embeds the query and the chunks' contents; held by the
                embedding component.
            similarity_func: Scores one chunk: called with the query vector first and a chunk's vector, once
                per chunk; a higher number ranks the chunk higher. Defaults to None: the embedding
                component's batch cosine similarity, one call for all chunks. Anything else that is not
                callable raises RetrievalValueError.
        """
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Order the chunks by embedding similarity to the query.

        Args:
            chunks: The chunks `rerank` let through: the caller's own list, neither copied nor filtered.
            query: The query exactly as the caller passed it, not stripped.

        Returns:
            A new list of the caller's chunks, all of them, highest score first, equal scores in input
            order, NaN scores last; no score is written into them.
        """
