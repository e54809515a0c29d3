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
    validator: dict[str, Any] | type[BaseModel] | None
    def __init__(self, validator: dict[str, Any] | type[BaseModel] | None = None) -> None:
        """Keep the validator: a JSON Schema, a model class or None.

        Args:
            validator: What the extracted parameters must satisfy: a JSON Schema as a dict, or a model class
                they must construct. Held as the attribute `validator` and read at every extraction, so a
                later assignment counts. Any other true value raises RetrievalTypeError; a false one other
                than None or a dict passes here and raises RetrievalTypeError at extraction. Defaults to
                None: no validation.
        """
    async def extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Extract retrieval parameters from a query and validate them.

        Args:
            query: The user's query: a str (a subclass too) holding something besides white space, else
                RetrievalValueError and the extractor is not asked. Handed on as given, surrounding blanks
                included.
            **kwargs: Further parameters for the extractor, handed on by name.

        Returns:
            The extractor's parameters, the very object it returned, once they pass the validator. A failure
            that is not one of the library's errors (the validator's among them) is raised as
            RetrievalRuntimeError, from it; an extractor that turns failures of its own into a result
            (LMBasedRetrievalParameterExtractor: an empty dict) says so in its class docstring.
        """
    @abstractmethod
    async def _extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Extract the parameters; implemented by each extractor.

        Args:
            query: The checked query, as the caller gave it.
            **kwargs: Further parameters for the extractor, handed on by name.
        """
    def _validate_parameters(self, extracted_params: dict[str, Any]) -> None:
        """Check the parameters against the validator.

        Args:
            extracted_params: The parameters the extractor returned.
        """
