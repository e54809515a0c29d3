# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base class of chunk processors."""

from abc import ABC, abstractmethod
from collections.abc import Iterable
from vexo_core.schema import Chunk, Component, main
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError


class BaseChunkProcessor(Component, ABC):
    """Abstract base of chunk processors."""
    async def process_chunks(self, chunks: Iterable[Chunk]) -> list[Chunk]:
        """Checks that every item is a chunk, then processes the chunks.

        Args:
            chunks: The chunks to process, as retrieval or reranking returned them. Any iterable whose items
                are all Chunk instances (subclasses included) passes and is handed on as it is, not copied,
                except an iterator (a generator, say), whose items are handed on in a new list; an empty
                list is processed like any other. The first item that is not a Chunk raises
                RetrievalValueError before any work is done.

        Returns:
            What the processor's `_process_chunks` returns, unchanged.
        """
    @abstractmethod
    async def _process_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """Processes the chunks; implemented by each concrete processor.

        This base implementation raises RetrievalNotImplementedError.

        Args:
            chunks: What process_chunks was given, the same object (an iterator's items in a new list),
                every item already checked to be a Chunk.
        """
