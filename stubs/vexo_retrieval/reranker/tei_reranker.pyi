# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by the rerank route of a Text Embeddings Inference server."""

import aiohttp
from http import HTTPStatus
from typing import Any
from vexo_core.schema import Chunk
from vexo_core.utils import LoggerManager
from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker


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
        username: str | None = None,
        password: str | None = None,
        api_key: str | None = None,
        timeout: int = 10,
        fallback_to_original: bool = False,
    ) -> None: ...
    async def _get_session(self) -> aiohttp.ClientSession:
        """The open session, made anew when there is none or it was closed."""
    async def close(self) -> None:
        """Close the HTTP session, if one is open."""
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank with the server; on failure, fall back or raise one coded error."""
