# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by the rerank route of a Text Embeddings Inference server."""

import aiohttp
from http import HTTPStatus as HTTPStatus
from typing import Any as Any
from vexo_core.schema import Chunk as Chunk
from vexo_core.utils import LoggerManager as LoggerManager
from vexo_retrieval.exceptions import (
    RetrievalRuntimeError as RetrievalRuntimeError,
    RetrievalValueError as RetrievalValueError,
)
from vexo_retrieval.reranker.reranker import BaseReranker as BaseReranker


class TEIReranker(BaseReranker):
    """Reranks chunks with the rerank route of a Text Embeddings Inference server.

    The reranker holds an HTTP session; await `close()` when done with it.
    """
    url: str
    auth_kwargs: dict[str, Any]
    timeout: int
    fallback_to_original: bool
    def __init__(
        self,
        url: str,
        username: str | None = ...,
        password: str | None = ...,
        api_key: str | None = ...,
        timeout: int = ...,
        fallback_to_original: bool = ...,
    ) -> None: ...
    async def _get_session(self) -> aiohttp.ClientSession:
        """The open session, made anew when there is none or it was closed."""
    async def close(self) -> None:
        """Close the HTTP session, if one is open."""
    async def _rerank(self, chunks: list[Chunk], query: str | None = ...) -> list[Chunk]:
        """Rerank with the server; on failure, fall back or raise one coded error."""
