# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Defines the base class of the graph retrievers."""

from abc import ABC, abstractmethod
from typing import Any
from vexo_core.event import EventEmitter
from vexo_core.schema import Chunk, Component, main
from vexo_retrieval.exceptions import RetrievalNotImplementedError


class BaseGraphRAGRetriever(Component, ABC):
    """Base of the retrievers that query a knowledge graph."""
    @abstractmethod
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> str | list[str] | list[Chunk] | dict[str, Any]:
        """Retrieve from the knowledge graph for one query, in the shape the return type names."""
