"""The filter language of the data stores.

A filter is a :class:`FilterClause` (one test on one field) or a
:class:`QueryFilter` (clauses and nested filters joined by a
:class:`FilterCondition`). :class:`QueryOptions` carries the result limit and
ordering.

Field paths: ``id`` and ``_id`` name the chunk's id, ``content`` its content,
``metadata.<key>[.<key>...]`` a (nested) metadata value; any other key is read
from the metadata as well (``level`` is ``metadata.level``).
"""

from __future__ import annotations

from enum import StrEnum
from typing import Any

from pydantic import BaseModel, ConfigDict, Field, StrictBool, StrictInt, field_validator

__all__ = [
    "ARRAY_FILTER_OPERATORS",
    "FilterClause",
    "FilterCondition",
    "FilterOperator",
    "QueryFilter",
    "QueryOptions",
]


class FilterOperator(StrEnum):
    """The test a clause applies to the field's value."""

    EQ = "eq"
    NE = "ne"
    GT = "gt"
    GTE = "gte"
    LT = "lt"
    LTE = "lte"
    IN = "in"
    NIN = "nin"
    ANY = "any"
    ALL = "all"
    ARRAY_CONTAINS = "array_contains"
    TEXT_CONTAINS = "text_contains"


ARRAY_FILTER_OPERATORS: frozenset[FilterOperator] = frozenset(
    {
        FilterOperator.IN,
        FilterOperator.NIN,
        FilterOperator.ARRAY_CONTAINS,
        FilterOperator.ANY,
        FilterOperator.ALL,
    }
)
"""Operators whose clause value may be a list."""


class FilterCondition(StrEnum):
    """How the entries of a :class:`QueryFilter` combine."""

    AND = "and"
    OR = "or"
    NOT = "not"
    """None of the entries holds."""


class FilterClause(BaseModel):
    """One test: the value at ``key`` compared with ``value`` by ``operator``."""

    key: str = Field(description="Dot-separated path of the field to test, e.g. metadata.department.")
    value: Any = Field(default=None, description="The value to compare with; a list for a collection operator.")
    operator: FilterOperator = Field(default=FilterOperator.EQ, description="The test to apply.")

    @field_validator("key", check_fields=False)
    @classmethod
    def _check_key(cls, value: Any) -> Any:
        if isinstance(value, str) and (not value or value.startswith(".") or value.endswith(".") or ".." in value):
            raise ValueError(f"Invalid field path {value!r}: use dot-separated, non-empty names.")
        return value


class QueryFilter(BaseModel):
    """Clauses and nested filters combined by ``condition`` (AND by default)."""

    filters: list[FilterClause | QueryFilter] = Field(description="The clauses and nested filters to combine.")
    condition: FilterCondition = Field(default=FilterCondition.AND, description="How the entries combine.")


class QueryOptions(BaseModel):
    """Result limit and ordering of a search.

    ``limit`` None means the store's default. ``order_by`` is a field path; when
    set, results are sorted by that field (missing values last) instead of by
    relevance, descending when ``order_desc`` is true.
    """

    model_config = ConfigDict(extra="forbid")

    limit: StrictInt | None = Field(default=None, ge=0, description="Maximum number of results; none for the default.")
    order_by: str | None = Field(default=None, description="Field path to sort the results by, instead of relevance.")
    order_desc: StrictBool = Field(default=False, description="Sort in descending order.")


QueryFilter.model_rebuild()
