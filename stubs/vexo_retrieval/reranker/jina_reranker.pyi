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
    """Reranks chunks with the Jina AI rerank service: the caller's chunks in the service's order, their scores untouched; at most one chunk comes back as given, without a request. A failed call raises (server and network errors after two retries) unless `fallback_to_original` is set, which logs a warning and returns the input list; an answer without "results" raises either way.

    The reranker holds an HTTP session; await `close()` when done with it:

        reranker = JinaReranker(api_key=key)
        try:
            ranked = await reranker.rerank(chunks, query)
        finally:
            await reranker.close()
    """
    model: str
    top_n: int | None
    timeout: float
    fallback_to_original: bool
    def __init__(
        self,
        model: str = 'jina-reranker-v3',
        api_key: str | None = None,
        top_n: int | None = None,
        timeout: float = 30,
        fallback_to_original: bool = False,
    ) -> None:
        """Rerank with the service; nothing is sent before the first `rerank`.

        Args:
            model: The service's rerank model, sent as "model" with every request. Defaults to
                "jina-reranker-v3".
            api_key: The service key, sent as a bearer token exactly as given. Defaults to None: an empty or
                missing key is read from the JINA_API_KEY environment variable. A key that is missing there
                too, or blank (a blank argument is not replaced), raises RetrievalValueError.
            top_n: How many results to ask of the service, sent as "top_n" and lowered to the number of
                chunks when it is larger; the answer is not cut locally. Defaults to None: no "top_n" is
                sent.
            timeout: Total seconds allowed for one HTTP request, taken when a session is made. Defaults to
                30.
            fallback_to_original: When true, a failed call (an HTTP client error or time-out, an error
                status, an entry without an index or with one beyond the chunks) logs a warning and returns
                the input list unchanged. Defaults to False: an error status raises the provider error that
                is also a JinaServerError (5xx, after two retries) or a JinaClientError, the client's errors
                are raised as they are, a bad index as RetrievalRuntimeError. An answer without "results"
                raises RetrievalRuntimeError either way.
        """
    def _validate_and_store_api_key(self, api_key: str | None) -> None:
        """Keep the service key: the argument, else JINA_API_KEY; refuse a blank one.

        Args:
            api_key: The key given to the constructor.
        """
    async def _get_session(self) -> aiohttp.ClientSession:
        """The open session, made anew when there is none, it was closed, or it belongs to another event loop."""
    async def close(self) -> None:
        """Close the HTTP session, if one is open; a later request opens a new one. Call it when done with the reranker."""
    def _build_request_payload(self, chunks: list[Chunk], query: str) -> dict[str, Any]:
        """The JSON body of the rerank request.

        Args:
            chunks: The chunks being reranked, in input order.
            query: The query, sent as it is.
        """
    def _build_request_headers(self) -> dict[str, str]:
        """The headers of the rerank request."""
    async def _call_jina_api_once(self, payload: dict[str, Any], headers: dict[str, str]) -> dict[str, Any]:
        """One POST to the service; its parsed answer.

        Args:
            payload: The JSON body, from `_build_request_payload`.
            headers: The headers, from `_build_request_headers`.
        """
    async def _call_jina_api(self, payload: dict[str, Any], headers: dict[str, str]) -> dict[str, Any]:
        """The POST through the retry policy; the parsed answer.

        Args:
            payload: The JSON body, from `_build_request_payload`.
            headers: The headers, from `_build_request_headers`.
        """
    def _reorder_chunks(self, chunks: list[Chunk], response_json: dict[str, Any]) -> list[Chunk]:
        """The caller's chunks in the order of the answer's indices.

        Args:
            chunks: The chunks being reranked, in input order.
            response_json: The service's parsed answer, holding "results".
        """
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank with the service; on failure, fall back or raise.

        Args:
            chunks: The chunks `rerank` let through: the caller's own list, neither copied nor filtered.
            query: The query exactly as the caller passed it, not stripped.

        Returns:
            The caller's chunks in the service's order; the input list itself for at most one chunk or on a
            fallback.
        """
