# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by a Cohere rerank model on Amazon Bedrock."""

import os
from typing import Any
from vexo_core.schema import Chunk
from vexo_core.utils import LoggerManager, check_optional_packages
from vexo_retrieval import RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker


class CohereBedrockReranker(BaseReranker):
    """Reranks chunks with a Cohere rerank model on Amazon Bedrock; by default a failed call returns the chunks unchanged."""
    def __init__(
        self,
        model_name: str,
        access_key_id: str | None = None,
        secret_access_key: str | None = None,
        region_name: str = 'us-east-1',
        fallback_to_original: bool = True,
        **kwargs: Any,
    ) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank the chunks with the Bedrock model; on failure, fall back or raise."""
