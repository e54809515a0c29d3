# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Schemas of filter extraction: results, rules, retriever parameters and metadata catalogues."""

import re
from datetime import date, datetime
from pydantic import (
    BaseModel,
    BeforeValidator,
    ConfigDict,
    Field,
    TypeAdapter,
    create_model,
    field_serializer,
    field_validator,
)
from re import Pattern
from types import UnionType
from typing import Annotated, Any, Callable, ClassVar, Literal, Self, Union, get_args, get_origin
from typing_extensions import TypeAlias
from vexo_datastore.core.filters.schema import FilterOperator, QueryFilter, QueryOptions
from vexo_retrieval.exceptions import RetrievalValueError


class FieldKey:
    """Names of the fields of a field descriptor."""
    NAME: ClassVar[str]
    PYTHON_TYPE: ClassVar[str]
    DESCRIPTION: ClassVar[str]
    ALLOWED_VALUES: ClassVar[str]
    ALLOWED_OPERATORS: ClassVar[str]
    EXAMPLE_VALUES: ClassVar[str]


class FieldDescriptor(BaseModel):
    """A filterable metadata field: its path, type and what may be asked of it."""
    name: str
    """Dot-notation path of the field in the index"""
    python_type: Any
    """The field's value type"""
    description: str | None = ...
    """What the field holds"""
    allowed_values: list[Any] | None = ...
    """The values the field may take"""
    allowed_operators: list[FilterOperator] = ...
    """The operators permitted on the field"""
    example_values: list[Any] | None = ...
    """Example values of the field"""
    @classmethod
    def _validate_json_schema_compatible(cls, value: Any) -> Any:
        """Refuse a type that cannot be expressed as JSON Schema."""
    def _serialize_python_type(self, value: Any) -> str:
        """Write the type by its name."""


class MetadataCatalog(BaseModel):
    """The filterable fields of an index."""
    fields: list[FieldDescriptor]
    """The filterable fields, in order"""
    @classmethod
    def from_pydantic(cls, model: type[BaseModel], prefix: str) -> Self:
        """A catalogue of the fields of the sub-model that `prefix` names in `model`.

        Args:
            model: The document model class whose fields lead to the metadata model.
            prefix: The dotted path, from `model`, of the field that holds the metadata model, for example
                "meta" or "doc.meta"; an optional model type leads into the model. It also starts each
                descriptor's name. A path that names no field, a field without annotation or a field that
                holds no model raises RetrievalValueError; the empty path names no field.

        Returns:
            A new catalogue of the class called on: one descriptor per field of the metadata model, in its
            order, with the type, description, allowed values and operators and examples the field declares.
        """
    @classmethod
    def _resolve_prefix_to_submodel(cls, model: type[BaseModel], prefix: str) -> type[BaseModel]:
        """The model class that a dotted field path leads to."""
    @staticmethod
    def _resolve_field_annotation(annotation: Any) -> Any:
        """An optional annotation's inner type, one level deep."""
    @staticmethod
    def _map_type(type_: Any) -> tuple[Any, list[Any] | None]:
        """The descriptor type and allowed values of an annotation."""


class VectorRetrieverParams(BaseModel):
    """Parameters of a vector retriever."""
    retriever_type: Literal['vector'] = ...
    """Which retriever kind the parameters are for"""
    top_k: int | None = ...
    """Number of results to return"""
    threshold: float | None = ...
    """Minimum similarity score"""


class FulltextRetrieverParams(BaseModel):
    """Parameters of a full-text retriever."""
    retriever_type: Literal['fulltext'] = ...
    """Which retriever kind the parameters are for"""
    top_k: int | None = ...
    """Number of results to return"""
    strategy: str | None = ...
    """Full-text search strategy"""
    k1: float | None = ...
    """BM25 k1 parameter"""
    b: float | None = ...
    """BM25 b parameter"""


class HybridRetrieverParams(BaseModel):
    """Parameters of a hybrid retriever."""
    retriever_type: Literal['hybrid'] = ...
    """Which retriever kind the parameters are for"""
    top_k: int | None = ...
    """Number of results to return"""
    threshold: float | None = ...
    """Minimum similarity score"""


class NimbrelRetrieverParams(BaseModel):
    """Parameters of the web-search retriever."""
    retriever_type: Literal['nimbrel'] = ...
    """Which retriever kind the parameters are for"""
    top_k: int | None = ...
    """Number of results to return"""
    site: str | list[str] | None = ...
    """Site or sites to search"""
    result_type: str | None = ...
    """Kind of web-search result"""
    snippet_count: int | None = ...
    """Number of snippets to return"""


RetrieverParams: TypeAlias = VectorRetrieverParams | FulltextRetrieverParams | HybridRetrieverParams | NimbrelRetrieverParams
RetrieverParamsType: TypeAlias = type[VectorRetrieverParams] | type[FulltextRetrieverParams] | type[HybridRetrieverParams] | type[NimbrelRetrieverParams] | None

def _compiled_only(value: Any) -> Any:
    """Pass a compiled pattern; refuse anything else."""
ExtractorRule: TypeAlias = Pattern[str] | str | Callable[[str], str | None]
_FieldRule: TypeAlias = Pattern[str] | str | Callable[[str], Any]


class FieldExtractionRule(BaseModel):
    """A rule that extracts one filter field, with its operator."""
    rule: _FieldRule
    """Pattern, pattern source or callable that finds the value"""
    operator: FilterOperator
    """The operator of the clause the rule produces"""
    def __init__(
        self,
        *,
        rule: _FieldRule,
        operator: FilterOperator | Literal['eq', 'ne', 'gt', 'gte', 'lt', 'lte', 'in', 'nin', 'any', 'all', 'array_contains', 'text_contains'],
    ) -> None:
        """A rule that extracts one filter field, with its operator.

        Args:
            rule: Pattern, pattern source or callable that finds the value
            operator: The operator of the clause the rule produces
        """


class RuleBasedFilterConfig(BaseModel):
    """Every rule of a rule-based filter extractor."""
    query: ExtractorRule | None = ...
    """Rule that extracts the search text"""
    query_filter: dict[str, FieldExtractionRule] | None = ...
    """Rules per filter field, applied in order"""
    query_options: Callable[[str], QueryOptions] | None = ...
    """Callable that builds the query options from the input"""


class FilterExtractionResult(BaseModel):
    """What a filter extractor found in a query."""
    query: str
    """The query text to search with"""
    query_filter: QueryFilter | None = ...
    """Metadata filter"""
    query_options: QueryOptions = ...
    """Query options"""
    retriever_params: RetrieverParams | None = ...
    """Typed retriever parameters"""
