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

def _literal_patterns(patterns: tuple[re.Pattern[str] | None, ...]) -> Any:
    """The texts that the matches of each pattern hold, as kept by an extractor; None for none.

    Args:
        patterns: The compiled pattern of each field rule, in order; None for an entry without one.
    """


class RuleBasedFilterExtractor(BaseFilterExtractor):
    """Extracts filters from a query by configured rules. `extract` accepts `history` and ignores it: the same query gives the same result with any history."""
    def __init__(
        self,
        rules: RuleBasedFilterConfig,
        metadata_catalog: MetadataCatalog | None = None,
        retrieval_params_type: RetrieverParamsType = None,
    ) -> None:
        """Compile the rules and check them against the catalogue.

        Args:
            rules: Every rule of the extractor, held by reference. Its query and query_filter rules are
                compiled and checked here, once: replacing them on the configuration later changes nothing.
                Its query_options callable is read at every extraction. A pattern string that is no valid
                regular expression raises re.error.
            metadata_catalog: The filterable fields. Each query_filter key must name one of them exactly
                (dotted path included) and its operator be one the field allows, else RetrievalValueError;
                extracted values are then converted to the field's type and checked against its allowed
                values. Of two fields with one name the later counts. Defaults to None: any key and
                operator, values as the rules find them.
            retrieval_params_type: A retriever-parameter model class, called with no arguments for each
                result's retriever_params, so each result has its own. Defaults to None: no parameters.
        """
    @staticmethod
    def _compile_rule(rule: ExtractorRule | Any) -> re.Pattern[str] | Any:
        """A pattern string compiled without flags; a compiled pattern or callable as it is.

        Args:
            rule: A pattern string, a compiled pattern or a callable.
        """
    def _compile_field_rules(
        self,
        query_filter: dict[str, FieldExtractionRule] | None,
    ) -> dict[str, tuple[re.Pattern[str] | Any, FieldExtractionRule]]:
        """Check each field rule against the catalogue and compile it.

        Args:
            query_filter: The field rules by key, in the order they are applied; None for none.
        """
    async def _extract(self, query: str, history: list[Message] | None = None) -> FilterExtractionResult:
        """Apply the rules to the query.

        Args:
            query: The checked query as the caller passed it, surrounding blanks included.
            history: Ignored.
        """
    def _apply_query_rule(self, rule: re.Pattern[str] | Any, original_input: str) -> str:
        """The search text the query rule extracts.

        Args:
            rule: The compiled query rule.
            original_input: The query as the caller passed it.
        """
    @staticmethod
    def _extract_from_match(match: re.Match[str]) -> str | None:
        """The text a match contributes: the value group, group 1, or all of it.

        Args:
            match: A match of a rule's pattern.
        """
    def _apply_field_rule(self, compiled_rule: re.Pattern[str] | Any, original_input: str) -> Any:
        """The raw value of one field rule, or None.

        Args:
            compiled_rule: A compiled field rule.
            original_input: The query as the caller passed it.
        """
    def _resolve_field_value(self, key: str, raw: Any, field_rule: FieldExtractionRule) -> Any:
        """The clause value of a raw value.

        Args:
            key: The field key of the rule.
            raw: The rule's raw value.
            field_rule: The rule, with its operator.
        """
    def _resolve_collection_value(self, key: str, raw: Any, descriptor: FieldDescriptor) -> list[Any]:
        """A new list of coerced values.

        Args:
            key: The field key of the rule.
            raw: The rule's raw value: a list, or one element.
            descriptor: The catalogue field of the key.
        """
    def _resolve_scalar_value(self, key: str, raw: Any, descriptor: FieldDescriptor | None) -> Any:
        """One value, coerced or validated by the field's type.

        Args:
            key: The field key of the rule.
            raw: The rule's raw value.
            descriptor: The catalogue field of the key, or None.
        """
    def _coerce_value(self, key: str, raw: str, descriptor: FieldDescriptor) -> Any:
        """A string converted to the field's type.

        Args:
            key: The field key of the rule.
            raw: The extracted text.
            descriptor: The catalogue field of the key.
        """
    def _validate_field_value(self, key: str, value: Any, descriptor: FieldDescriptor) -> None:
        """Refuse a value outside the field's allowed values.

        Args:
            key: The field key of the rule.
            value: The resolved value.
            descriptor: The catalogue field of the key.
        """
