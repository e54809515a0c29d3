# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Filter extraction by regular expressions and callables."""

import re
from pydantic import TypeAdapter
from typing import Any, get_args, get_origin
from vexo_datastore.core.filters.schema import (
    ARRAY_FILTER_OPERATORS,
    FilterClause,
    FilterCondition,
    QueryFilter,
    QueryOptions,
)
from vexo_inference.schema.message import Message
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
from vexo_retrieval.filter_extractor.schema import (
    ExtractorRule,
    FieldDescriptor,
    FieldExtractionRule,
    FilterExtractionResult,
    MetadataCatalog,
    RetrieverParamsType,
    RuleBasedFilterConfig,
)

_BOOL_TRUE_VALUES: frozenset[str]
_BOOL_FALSE_VALUES: frozenset[str]


class RuleBasedFilterExtractor(BaseFilterExtractor):
    """Extracts filters from a query by configured rules."""
    def __init__(
        self,
        rules: RuleBasedFilterConfig,
        metadata_catalog: MetadataCatalog | None = None,
        retrieval_params_type: RetrieverParamsType = None,
    ) -> None:
        """Compile the rules and check them against the catalogue."""
    @staticmethod
    def _compile_rule(rule: ExtractorRule | Any) -> re.Pattern[str] | Any:
        """A pattern string compiled; a compiled pattern or callable as it is."""
    def _compile_field_rules(
        self,
        query_filter: dict[str, FieldExtractionRule] | None,
    ) -> dict[str, tuple[re.Pattern[str] | Any, FieldExtractionRule]]:
        """Check each field rule against the catalogue and compile it."""
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult:
        """Apply the rules to the query."""
    def _apply_query_rule(self, rule: re.Pattern[str] | Any, original_input: str) -> str:
        """The search text the query rule extracts."""
    @staticmethod
    def _extract_from_match(match: re.Match[str]) -> str | None:
        """The text a match contributes: the value group, group 1, or all of it."""
    def _apply_field_rule(self, compiled_rule: re.Pattern[str] | Any, original_input: str) -> Any:
        """The raw value of one field rule, or None."""
    def _resolve_field_value(self, key: str, raw: Any, field_rule: FieldExtractionRule) -> Any:
        """The clause value of a raw value."""
    def _resolve_collection_value(self, key: str, raw: Any, descriptor: FieldDescriptor) -> list[Any]:
        """A new list of coerced values."""
    def _resolve_scalar_value(self, key: str, raw: Any, descriptor: FieldDescriptor | None) -> Any:
        """One value, coerced or validated by the field's type."""
    def _coerce_value(self, key: str, raw: str, descriptor: FieldDescriptor) -> Any:
        """A string converted to the field's type."""
    def _validate_field_value(self, key: str, value: Any, descriptor: FieldDescriptor) -> None:
        """Refuse a value outside the field's allowed values."""
