# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Filter extraction by a language model constrained to a metadata catalogue."""

from pydantic.fields import FieldInfo
from typing import Any, ClassVar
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
        """Take the invoker and settle the class every answer is validated against."""
    @classmethod
    def from_metadata_catalog(
        cls,
        model_id: str,
        metadata_catalog: MetadataCatalog,
        retrieval_params_type: RetrieverParamsType = None,
        system_template: str | None = None,
        user_template: str | None = None,
    ) -> LMFilterExtractor:
        """An extractor whose model answers in the class built from the catalogue."""
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult:
        """Ask the model and validate its structured answer."""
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
