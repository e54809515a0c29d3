# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Filter extraction by a language model constrained to a metadata catalogue."""

from pydantic.fields import FieldInfo
from typing import Any, ClassVar, Self
from vexo_datastore.core.filters.schema import FilterClause, FilterOperator, QueryFilter
from vexo_inference.component import LMComponent
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.schema.message import Message
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
from vexo_retrieval.filter_extractor.schema import (
    FieldDescriptor,
    FilterExtractionResult,
    MetadataCatalog,
    RetrieverParamsType,
)

ARRAY_FILTER_OPERATORS: frozenset[FilterOperator]
DEFAULT_SYSTEM_TEMPLATE: str
DEFAULT_USER_TEMPLATE: str


class LMFilterExtractor(BaseFilterExtractor, LMComponent):
    """Extracts filters with a language model held to a metadata catalogue."""
    metadata_catalog: MetadataCatalog
    retrieval_params_type: RetrieverParamsType
    prompt_vars: ClassVar[set[str]]
    default_system_template: ClassVar[str]
    default_user_template: ClassVar[str]
    def __init__(
        self,
        lm_invoker: BaseLMInvoker,
        metadata_catalog: MetadataCatalog,
        retrieval_params_type: RetrieverParamsType = None,
        response_schema: type[FilterExtractionResult] | None = None,
    ) -> None:
        """Take the invoker and settle the class every answer is validated against.

        Args:
            lm_invoker: The language-model invoker the extractor asks, through its prompt. It must have a
                response_schema attribute (else AttributeError): when that is set, it must be a
                FilterExtractionResult subclass (else RetrievalValueError) and is the class every answer is
                validated against. The invoker is never changed.
            metadata_catalog: The filterable fields the answer class is built from when neither the invoker
                nor `response_schema` gives one: the answer may name only these fields, each with its
                allowed operators and values of its type or allowed values. Kept as it is; not read later.
            retrieval_params_type: A retriever-parameter model class: the answer's retriever_params may then
                hold parameters of that kind only, or None. Defaults to None: the result's own declaration.
                Kept as it is.
            response_schema: The class answers are validated against when the invoker has no response
                schema; anything but a FilterExtractionResult subclass raises RetrievalValueError. Ignored
                when the invoker has one. Defaults to None: built from the catalogue.
        """
    @classmethod
    def from_metadata_catalog(
        cls,
        model_id: str,
        metadata_catalog: MetadataCatalog,
        retrieval_params_type: RetrieverParamsType = None,
        system_template: str | None = None,
        user_template: str | None = None,
    ) -> Self:
        """An extractor whose model answers in the class built from the catalogue.

        Args:
            model_id: The provider-qualified model the invoker is built for, as the model library names it.
            metadata_catalog: The filterable fields: the answer class is built from them once, and the
                invoker answers in that class's schema and is validated against it.
            retrieval_params_type: A retriever-parameter model class the answer's retriever_params is held
                to. Defaults to None: the result's own declaration.
            system_template: The system prompt. Defaults to None: DEFAULT_SYSTEM_TEMPLATE.
            user_template: The user prompt, with {query} where the query goes. Defaults to None:
                DEFAULT_USER_TEMPLATE.

        Returns:
            A new extractor of the class called on.
        """
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult:
        """Ask the model and validate its structured answer.

        Args:
            query: The checked query, sent as the prompt's {query}.
            history: The conversation so far, sent with it.
        """
    @staticmethod
    def _build_constrained_request_class(
        catalog: MetadataCatalog,
        retrieval_params_type: RetrieverParamsType,
    ) -> type[FilterExtractionResult]:
        """The answer class of a catalogue."""
    @staticmethod
    def _build_clause_model(idx: int, field: FieldDescriptor) -> type[FilterClause]:
        """The clause class of one catalogue field."""
    @staticmethod
    def _build_constrained_query_filter(clause_models: list[type[FilterClause]]) -> tuple[Any, Any]:
        """The type and default of the answer's query_filter."""
