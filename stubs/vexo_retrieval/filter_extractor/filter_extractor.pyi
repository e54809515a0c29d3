# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base class of filter extractors."""

from abc import ABC, abstractmethod
from vexo_core.schema import Component, main
from vexo_inference.schema.message import Message
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.filter_extractor.schema import FilterExtractionResult


class BaseFilterExtractor(Component, ABC):
    """Abstract base of filter extractors."""
    async def extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult:
        """Extract the search query, filter, options and parameters from a query."""
    @abstractmethod
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult:
        """Extract from a checked query; implemented by each extractor."""
