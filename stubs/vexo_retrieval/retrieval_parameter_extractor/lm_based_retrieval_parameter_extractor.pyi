# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval-parameter extraction by a language model."""

from pydantic import BaseModel
from typing import Any
from vexo_inference.request_processor import LMRequestProcessor, UsesLM
from vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import BaseRetrievalParameterExtractor


class LMBasedRetrievalParameterExtractor(BaseRetrievalParameterExtractor, UsesLM):
    """Extracts retrieval parameters with a language-model request processor.

    A failed request is logged as an error and, like an answer that is not a dict, gives an empty dict instead of the RetrievalRuntimeError `extract_parameters` raises for other failures. The validator still checks that empty dict: one that requires keys makes it a RetrievalRuntimeError after all.
    """
    lm_request_processor: LMRequestProcessor
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor,
        validator: dict[str, Any] | type[BaseModel] | None = None,
    ) -> None:
        """Keep the request processor and the validator.

        Args:
            lm_request_processor: The request processor asked at every extraction: its `process` is awaited
                with the query and the caller's further parameters as prompt variables. Held as it is,
                unchecked.
            validator: What the parameters must satisfy: a JSON Schema as a dict, or a model class they must
                construct; any other true value raises RetrievalTypeError. An empty answer (a failed call,
                or an answer that is not a dict) is validated too. Defaults to None: no validation.
        """
    async def _extract_parameters(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Ask the model; its dictionary answer, or an empty dictionary.

        Args:
            query: The checked query, sent as the prompt variable `query`.
            **kwargs: Further prompt variables, sent under their own names.
        """
