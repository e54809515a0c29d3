# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by a Cohere rerank model on Amazon Bedrock."""

import os
from typing import Any as Any
from vexo_core.schema import Chunk as Chunk
from vexo_core.utils import LoggerManager as LoggerManager, check_optional_packages as check_optional_packages
from vexo_retrieval import RetrievalValueError as RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker as BaseReranker


class CohereBedrockReranker(BaseReranker):
    """Reranks chunks with a Cohere rerank model on Amazon Bedrock; by default a failed call returns the chunks unchanged."""
    def __init__(
        self,
        model_name: str,
        access_key_id: str | None = ...,
        secret_access_key: str | None = ...,
        region_name: str = ...,
        fallback_to_original: bool = ...,
        **kwargs: Any,
    ) -> None: ...
    async def _rerank(self, chunks: list[Chunk], query: str | None = ...) -> list[Chunk]:
        """Rerank the chunks with the Bedrock model; on failure, fall back or raise."""
