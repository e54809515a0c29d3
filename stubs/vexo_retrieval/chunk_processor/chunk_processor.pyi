# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base class of chunk processors."""

from abc import ABC, abstractmethod
from vexo_core.schema import Chunk, Component, main
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError


class BaseChunkProcessor(Component, ABC):
    """Abstract base of chunk processors."""
    async def process_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """Checks that every item is a chunk, then processes the chunks."""
    @abstractmethod
    async def _process_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """Processes the chunks; implemented by each concrete processor."""
