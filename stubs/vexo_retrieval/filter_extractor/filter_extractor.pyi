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
        """Extract the search query, filter, options and parameters from a query.

        Args:
            query: The user's query: a str (a subclass too) holding something besides white space, else
                RetrievalValueError and the extractor is not asked. Handed on as given, surrounding blanks
                included.
            history: The conversation so far, handed on unread and unchanged. Defaults to None.

        Returns:
            What the extractor returned, unchanged: the search text, filter, options and parameters.
        """
    @abstractmethod
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult:
        """Extract from a checked query; implemented by each extractor.

        Args:
            query: The query as the caller gave it to extract, checked.
            history: The conversation so far, handed on unread and unchanged. Defaults to None.
        """
