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
        """Rerank the chunks by their relevance to the query."""
    @abstractmethod
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Rerank the chunks; implemented by every concrete reranker."""
    def _validate_input(self, kwargs: dict[str, Any]) -> None:
        """An extension point: does nothing."""
    def _contains_invalid_element(self, chunks: list[Any]) -> bool:
        """Whether any element is not a chunk."""
