# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Schemas of filter extraction: results, rules, retriever parameters and metadata catalogues."""

import re
from collections.abc import Callable as Callable
from datetime import date as date, datetime as datetime
from pydantic import (
    BaseModel as BaseModel,
    BeforeValidator as BeforeValidator,
    ConfigDict as ConfigDict,
    Field as Field,
    TypeAdapter as TypeAdapter,
    create_model as create_model,
    field_serializer as field_serializer,
    field_validator as field_validator,
)
from re import Pattern
from types import UnionType as UnionType
from typing import (
    Annotated as Annotated,
    Any as Any,
    Callable as Callable,
    ClassVar,
    Literal as Literal,
    TypeAlias as TypeAlias,
    Union as Union,
    get_args as get_args,
    get_origin as get_origin,
)
from typing_extensions import TypeAlias as TypeAlias
from vexo_datastore.core.filters.schema import (
    FilterOperator as FilterOperator,
    QueryFilter as QueryFilter,
    QueryOptions as QueryOptions,
)
from vexo_retrieval.exceptions import RetrievalValueError as RetrievalValueError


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
    python_type: Any
    description: str | None = ...
    allowed_values: list[Any] | None = ...
    allowed_operators: list[FilterOperator] = ...
    example_values: list[Any] | None = ...
    @classmethod
    def _validate_json_schema_compatible(cls, value: Any) -> Any:
        """Refuse a type that cannot be expressed as JSON Schema."""
    def _serialize_python_type(self, value: Any) -> str:
        """Write the type by its name."""


class MetadataCatalog(BaseModel):
    """The filterable fields of an index."""
    fields: list[FieldDescriptor]
    @classmethod
    def from_pydantic(cls, model: type[BaseModel], prefix: str) -> MetadataCatalog:
        """A catalogue of the fields of the sub-model that `prefix` names in `model`."""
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
    top_k: int | None = ...
    threshold: float | None = ...


class FulltextRetrieverParams(BaseModel):
    """Parameters of a full-text retriever."""
    retriever_type: Literal['fulltext'] = ...
    top_k: int | None = ...
    strategy: str | None = ...
    k1: float | None = ...
    b: float | None = ...


class HybridRetrieverParams(BaseModel):
    """Parameters of a hybrid retriever."""
    retriever_type: Literal['hybrid'] = ...
    top_k: int | None = ...
    threshold: float | None = ...


class NimbrelRetrieverParams(BaseModel):
    """Parameters of the web-search retriever."""
    retriever_type: Literal['nimbrel'] = ...
    top_k: int | None = ...
    site: str | list[str] | None = ...
    result_type: str | None = ...
    snippet_count: int | None = ...


RetrieverParams: TypeAlias = VectorRetrieverParams | FulltextRetrieverParams | HybridRetrieverParams | NimbrelRetrieverParams
RetrieverParamsType: TypeAlias = type[VectorRetrieverParams] | type[FulltextRetrieverParams] | type[HybridRetrieverParams] | type[NimbrelRetrieverParams] | None

def _compiled_only(value: Any) -> Any:
    """Pass a compiled pattern; refuse anything else."""
ExtractorRule: TypeAlias = Pattern[str] | str | Callable[[str], str | None]
_FieldRule: TypeAlias = Pattern[str] | str | Callable[[str], Any]


class FieldExtractionRule(BaseModel):
    """A rule that extracts one filter field, with its operator."""
    rule: _FieldRule
    operator: FilterOperator


class RuleBasedFilterConfig(BaseModel):
    """Every rule of a rule-based filter extractor."""
    query: ExtractorRule | None = ...
    query_filter: dict[str, FieldExtractionRule] | None = ...
    query_options: Callable[[str], QueryOptions] | None = ...


class FilterExtractionResult(BaseModel):
    """What a filter extractor found in a query."""
    query: str
    query_filter: QueryFilter | None = ...
    query_options: QueryOptions = ...
    retriever_params: RetrieverParams | None = ...
