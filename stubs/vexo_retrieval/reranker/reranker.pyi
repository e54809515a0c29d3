# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base class of the rerankers."""

from abc import ABC, abstractmethod
from typing import Any
from vexo_core.schema import Chunk, Component, main
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError


class BaseReranker(Component, ABC):
    """Abstract base of the rerankers: checks the input, then awaits `_rerank`."""
    _require_query: bool
    async def rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank the chunks by their relevance to the query.

        This base catches nothing: each reranker's class docstring says what it returns, whether it needs a query, and what a failure gives (raised, or with fallback_to_original the input chunks).

        Args:
            chunks: The chunks to order: a list (a subclass of list too) of Chunk. Anything else, or a list
                holding anything but chunks, raises RetrievalValueError. The list itself is handed to the
                reranker, neither copied nor filtered; an empty list is the reranker's to answer.
            query: The text the chunks are ranked against, handed on as passed (not stripped). Defaults to
                None. Unless the reranker sets `_require_query` to false, None, anything but a str, or a
                blank string raises RetrievalValueError (after the chunk check, which comes first).

        Returns:
            What the reranker's `_rerank` returns, unchanged.
        """
    @abstractmethod
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank the chunks; implemented by every concrete reranker.

        Args:
            chunks: The chunks `rerank` let through: the caller's own list, neither copied nor filtered.
            query: The query exactly as the caller passed it, not stripped.

        Returns:
            The chunks in their new order.
        """
    def _validate_input(self, kwargs: dict[str, Any]) -> None:
        """An extension point: does nothing.

        Args:
            kwargs: Anything; it is not read.
        """
    def _contains_invalid_element(self, chunks: list[Any]) -> bool:
        """Whether any element is not a chunk (an instance of a Chunk subclass is one).

        Args:
            chunks: The elements tested, in order, up to the first non-chunk.
        """
