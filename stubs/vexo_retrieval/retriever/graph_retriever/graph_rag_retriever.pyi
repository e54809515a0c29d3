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
        """Retrieve from the knowledge graph for one query, in the shape the return type names. Abstract: the base's own body raises RetrievalNotImplementedError.

        Args:
            query: The natural-language question, passed to the back-end unchanged.
            retrieval_params: Options of the back-end's search; each retriever names the keys it reads.
                Defaults to None: no options.
            event_emitter: Accepted for the common signature and never used: no events are emitted. Defaults
                to None.
            **kwargs: Further options; a retriever reads `return_type` (a ReturnType or its value string)
                here or from a parameter of its own.

        Returns:
            Chunks, strings, one string or a dictionary, as the return type chooses.
        """
