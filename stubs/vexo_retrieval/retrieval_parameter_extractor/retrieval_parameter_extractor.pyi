# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base class of retrieval-parameter extractors."""

from abc import ABC as ABC, abstractmethod as abstractmethod
from jsonschema import validate as validate_json_schema
from pydantic import BaseModel as BaseModel
from typing import Any as Any
from vexo_core.exceptions import DebugInfo as DebugInfo
from vexo_core.schema import Component as Component, main as main
from vexo_retrieval.exceptions import (
    BaseRetrievalError as BaseRetrievalError,
    RetrievalNotImplementedError as RetrievalNotImplementedError,
    RetrievalRuntimeError as RetrievalRuntimeError,
    RetrievalTypeError as RetrievalTypeError,
    RetrievalValueError as RetrievalValueError,
)


class BaseRetrievalParameterExtractor(Component, ABC):
    """Abstract base of retrieval-parameter extractors."""
    def __init__(self, validator: dict[str, Any] | type[BaseModel] | None = ...) -> None:
        """Keep the validator: a JSON Schema, a model class or None."""
    async def extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Extract retrieval parameters from a query and validate them."""
    @abstractmethod
    async def _extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Extract the parameters; implemented by each extractor."""
    def _validate_parameters(self, extracted_params: dict[str, Any]) -> None:
        """Check the parameters against the validator."""
