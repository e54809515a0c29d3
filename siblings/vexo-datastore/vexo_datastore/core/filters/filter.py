"""Builders of filters, meant to be imported as a module: ``from vexo_datastore.core.filters import filter as F``.

Each builder checks its arguments and returns a :class:`FilterClause` or a
:class:`QueryFilter`; ``F.and_(a, b)`` holds where both hold.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from vexo_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator, QueryFilter

__all__ = [
    "all_",
    "and_",
    "any_",
    "array_contains",
    "eq",
    "gt",
    "gte",
    "in_",
    "lt",
    "lte",
    "ne",
    "nin",
    "not_",
    "or_",
    "text_contains",
]

Filter = FilterClause | QueryFilter


def _check_key(key: Any) -> str:
    if not isinstance(key, str) or not key:
        raise TypeError(f"A filter key must be a non-empty string, got {key!r}.")
    return key


def _as_list(values: Any, builder: str) -> list[Any]:
    if isinstance(values, (str, bytes, bytearray, Mapping)) or not isinstance(values, Iterable):
        raise TypeError(f"{builder} needs a list of values, got {type(values).__name__}.")
    return list(values)


def _clause(key: Any, value: Any, operator: FilterOperator) -> FilterClause:
    return FilterClause(key=_check_key(key), value=value, operator=operator)


def eq(key: str, value: Any) -> FilterClause:
    """The field equals ``value``."""
    return _clause(key, value, FilterOperator.EQ)


def ne(key: str, value: Any) -> FilterClause:
    """The field differs from ``value`` (a missing field differs from everything)."""
    return _clause(key, value, FilterOperator.NE)


def gt(key: str, value: Any) -> FilterClause:
    return _clause(key, value, FilterOperator.GT)


def gte(key: str, value: Any) -> FilterClause:
    return _clause(key, value, FilterOperator.GTE)


def lt(key: str, value: Any) -> FilterClause:
    return _clause(key, value, FilterOperator.LT)


def lte(key: str, value: Any) -> FilterClause:
    return _clause(key, value, FilterOperator.LTE)


def in_(key: str, values: Iterable[Any]) -> FilterClause:
    """The field's value is one of ``values`` (for a list field: one of its items is)."""
    return _clause(key, _as_list(values, "in_"), FilterOperator.IN)


def nin(key: str, values: Iterable[Any]) -> FilterClause:
    """The field's value is none of ``values`` (for a list field: none of its items is)."""
    return _clause(key, _as_list(values, "nin"), FilterOperator.NIN)


def any_(key: str, values: Iterable[Any]) -> FilterClause:
    """The list at ``key`` holds at least one of ``values``."""
    return _clause(key, _as_list(values, "any_"), FilterOperator.ANY)


def all_(key: str, values: Iterable[Any]) -> FilterClause:
    """The list at ``key`` holds every one of ``values``."""
    return _clause(key, _as_list(values, "all_"), FilterOperator.ALL)


def array_contains(key: str, value: Any) -> FilterClause:
    """The list at ``key`` holds ``value``."""
    return _clause(key, value, FilterOperator.ARRAY_CONTAINS)


def text_contains(key: str, value: str) -> FilterClause:
    """The text at ``key`` contains ``value`` (case-sensitive)."""
    if not isinstance(value, str):
        raise TypeError(f"text_contains needs a string, got {type(value).__name__}.")
    return _clause(key, value, FilterOperator.TEXT_CONTAINS)


def _combine(condition: FilterCondition, filters: tuple[Any, ...], builder: str) -> QueryFilter:
    if len(filters) == 1 and isinstance(filters[0], list):
        filters = tuple(filters[0])
    for entry in filters:
        if not isinstance(entry, (FilterClause, QueryFilter)):
            raise TypeError(f"{builder} combines FilterClause and QueryFilter objects, got {type(entry).__name__}.")
    return QueryFilter(filters=list(filters), condition=condition)


def and_(*filters: Filter) -> QueryFilter:
    """Every filter holds."""
    if not filters:
        raise ValueError("and_ needs at least one filter.")
    return _combine(FilterCondition.AND, filters, "and_")


def or_(*filters: Filter) -> QueryFilter:
    """At least one filter holds."""
    if not filters:
        raise ValueError("or_ needs at least one filter.")
    return _combine(FilterCondition.OR, filters, "or_")


def not_(*filters: Filter) -> QueryFilter:
    """None of the filters holds."""
    if not filters:
        raise ValueError("not_ needs at least one filter.")
    return _combine(FilterCondition.NOT, filters, "not_")
