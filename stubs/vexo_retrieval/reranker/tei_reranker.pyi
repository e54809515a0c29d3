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
    """Reranks chunks with the rerank route of a Text Embeddings Inference server: the caller's chunks in the server's order, their scores untouched; at most one chunk comes back as given, without a request. One attempt per call: a failure raises RetrievalRuntimeError unless `fallback_to_original` is set, which logs a warning and returns the input list.

    The reranker holds an HTTP session; await `close()` when done with it.
    """
    url: str
    auth_kwargs: dict[str, Any]
    timeout: float
    fallback_to_original: bool
    def __init__(
        self,
        url: str,
        username: str | None = None,
        password: str | None = None,
        api_key: str | None = None,
        timeout: float = 10,
        fallback_to_original: bool = False,
    ) -> None:
        """Rerank with the server at `url`; nothing is sent before the first `rerank`.

        Args:
            url: The server's rerank route. A URL that does not end in "/rerank" loses its trailing slashes
                and gets "/rerank" appended.
            username: The user name for basic authentication; with only a password, the empty name is sent.
                Defaults to None.
            password: The password for basic authentication; with only a user name, the empty password is
                sent. Defaults to None.
            api_key: A key sent as a bearer token with every request. Defaults to None. Given together with
                a user name or password, RetrievalValueError is raised.
            timeout: Total seconds allowed for one HTTP request, taken when a session is made. Defaults to
                10.
            fallback_to_original: When true, any failure of the request or of reading its answer logs a
                warning and returns the input list unchanged. Defaults to False: RetrievalRuntimeError,
                caused by the failure.
        """
    async def _get_session(self) -> aiohttp.ClientSession:
        """The open session, made anew when there is none, it was closed, or it belongs to another event loop."""
    async def close(self) -> None:
        """Close the HTTP session, if one is open; a later request opens a new one. Call it when done with the reranker."""
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank with the server; on failure, fall back or raise one coded error.

        Args:
            chunks: The chunks `rerank` let through: the caller's own list, neither copied nor filtered.
            query: The query exactly as the caller passed it, not stripped.

        Returns:
            The caller's chunks in the server's order; the input list itself for at most one chunk or on a
            fallback.
        """
