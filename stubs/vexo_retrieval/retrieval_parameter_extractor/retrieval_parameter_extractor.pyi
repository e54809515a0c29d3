# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base class of retrieval-parameter extractors."""

from abc import ABC, abstractmethod
from jsonschema import validate as validate_json_schema
from pydantic import BaseModel
from typing import Any
from vexo_core.exceptions import DebugInfo
from vexo_core.schema import Component, main
from vexo_retrieval.exceptions import (
    BaseRetrievalError,
    RetrievalNotImplementedError,
    RetrievalRuntimeError,
    RetrievalTypeError,
    RetrievalValueError,
)


class BaseRetrievalParameterExtractor(Component, ABC):
    """Abstract base of retrieval-parameter extractors."""
    def __init__(self, validator: dict[str, Any] | type[BaseModel] | None = None) -> None:
        """Keep the validator: a JSON Schema, a model class or None."""
    async def extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Extract retrieval parameters from a query and validate them."""
    @abstractmethod
    async def _extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Extract the parameters; implemented by each extractor."""
    def _validate_parameters(self, extracted_params: dict[str, Any]) -> None:
        """Check the parameters against the validator."""
