# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Reranking by the Jina AI rerank service."""

import vexo_retrieval.reranker._legacy_jina_errors as _legacy_jina_errors
import aiohttp
import os
from http import HTTPStatus
from typing import Any
from vexo_core.schema import Chunk
from vexo_core.utils import LoggerManager, RetryConfig, retry
from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vexo_retrieval.reranker._legacy_jina_errors import JinaAPIError, JinaClientError, JinaServerError
from vexo_retrieval.reranker.jina_error_extractor import JinaErrorTranslator
from vexo_retrieval.reranker.reranker import BaseReranker

__all__ = ['JinaAPIError', 'JinaClientError', 'JinaReranker', 'JinaServerError']

JINA_RERANK_API_URL: str
JINA_RETRY_CONFIG: RetryConfig


class JinaReranker(BaseReranker):
    """Reranks chunks with the Jina AI rerank service.

    The reranker holds an HTTP session; await `close()` when done with it:

        reranker = JinaReranker(api_key=key)
        try:
            ranked = await reranker.rerank(chunks, query)
        finally:
            await reranker.close()
    """
    def __init__(
        self,
        model: str = 'jina-reranker-v3',
        api_key: str | None = None,
        top_n: int | None = None,
        timeout: int = 30,
        fallback_to_original: bool = False,
    ) -> None: ...
    def _validate_and_store_api_key(self, api_key: str | None) -> None:
        """Keep the service key: the argument, else JINA_API_KEY; refuse a blank one."""
    async def _get_session(self) -> aiohttp.ClientSession:
        """The open session, made anew when there is none or it was closed."""
    async def close(self) -> None:
        """Close the HTTP session, if one is open."""
    def _build_request_payload(self, chunks: list[Chunk], query: str) -> dict[str, Any]:
        """The JSON body of the rerank request."""
    def _build_request_headers(self) -> dict[str, str]:
        """The headers of the rerank request."""
    async def _call_jina_api_once(self, payload: dict[str, Any], headers: dict[str, str]) -> dict[str, Any]:
        """One POST to the service; its parsed answer."""
    async def _call_jina_api(self, payload: dict[str, Any], headers: dict[str, str]) -> dict[str, Any]:
        """The POST through the retry policy; the parsed answer."""
    def _reorder_chunks(self, chunks: list[Chunk], response_json: dict[str, Any]) -> list[Chunk]:
        """The caller's chunks in the order of the answer's indices."""
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank with the service; on failure, fall back or raise."""
