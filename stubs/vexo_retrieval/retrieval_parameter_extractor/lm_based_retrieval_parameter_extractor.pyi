# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval-parameter extraction by a language model."""

from pydantic import BaseModel
from typing import Any
from vexo_inference.request_processor import LMRequestProcessor, UsesLM
from vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import BaseRetrievalParameterExtractor


class LMBasedRetrievalParameterExtractor(BaseRetrievalParameterExtractor, UsesLM):
    """Extracts retrieval parameters with a language-model request processor."""
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor,
        validator: dict[str, Any] | type[BaseModel] | None = None,
    ) -> None:
        """Keep the request processor and the validator."""
    async def _extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Ask the model; its dictionary answer, or an empty dictionary."""
