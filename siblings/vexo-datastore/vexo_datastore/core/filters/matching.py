"""Evaluation of filters against chunks, as the in-memory stores do it.

Field paths: ``id`` and ``_id`` read ``chunk.id``; ``content`` reads
``chunk.content``; ``metadata`` is the whole metadata mapping;
``metadata.a.b`` walks nested mappings from ``chunk.metadata``; any other
path (``a`` or ``a.b``) is walked from the metadata the same way. A path that
leads nowhere is *missing*.

Operators on a missing field: NE and NIN hold, every other operator fails.
Comparisons between values that cannot be ordered (a string and a number) fail
instead of raising. IN and NIN on a list field test its items; ANY, ALL and
ARRAY_CONTAINS need a list field (a scalar field counts as a one-item list for
ANY and ALL).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from vexo_core.schema.chunk import Chunk
from vexo_datastore.core.filters.schema import FilterClause, FilterCondition, FilterOperator, QueryFilter

__all__ = ["MISSING", "check_filter", "matches", "resolve_field"]


class _Missing:
    __slots__ = ()

    def __repr__(self) -> str:
        return "MISSING"


MISSING: Any = _Missing()

_ID_KEYS = frozenset({"id", "_id"})
_LIST_OPERATORS = frozenset({FilterOperator.IN, FilterOperator.NIN, FilterOperator.ANY, FilterOperator.ALL})


def resolve_field(chunk: Chunk, path: str) -> Any:
    """The value at ``path`` in ``chunk``, or ``MISSING``."""
    if path in _ID_KEYS:
        return chunk.id
    if path == "content":
        return chunk.content
    if path == "metadata":
        return chunk.metadata
    parts = path.split(".")
    if parts[0] == "metadata":
        parts = parts[1:]
    value: Any = chunk.metadata
    for part in parts:
        if isinstance(value, dict) and part in value:
            value = value[part]
        else:
            return MISSING
    return value


def _equal(left: Any, right: Any) -> bool:
    try:
        return bool(left == right)
    except Exception:
        return False


def _contains(items: list[Any], value: Any) -> bool:
    return any(_equal(item, value) for item in items)


def _compare(left: Any, right: Any, test: Callable[[Any, Any], bool]) -> bool:
    if left is None or right is None:
        return False
    try:
        return bool(test(left, right))
    except TypeError:
        return False


def _apply(operator: FilterOperator, field: Any, value: Any) -> bool:
    if field is MISSING:
        return operator in (FilterOperator.NE, FilterOperator.NIN)
    match operator:
        case FilterOperator.EQ:
            return _equal(field, value)
        case FilterOperator.NE:
            return not _equal(field, value)
        case FilterOperator.GT:
            return _compare(field, value, lambda a, b: a > b)
        case FilterOperator.GTE:
            return _compare(field, value, lambda a, b: a >= b)
        case FilterOperator.LT:
            return _compare(field, value, lambda a, b: a < b)
        case FilterOperator.LTE:
            return _compare(field, value, lambda a, b: a <= b)
        case FilterOperator.IN:
            items = field if isinstance(field, list) else [field]
            return any(_contains(value, item) for item in items)
        case FilterOperator.NIN:
            items = field if isinstance(field, list) else [field]
            return not any(_contains(value, item) for item in items)
        case FilterOperator.ANY:
            items = field if isinstance(field, list) else [field]
            return any(_contains(items, wanted) for wanted in value)
        case FilterOperator.ALL:
            items = field if isinstance(field, list) else [field]
            return all(_contains(items, wanted) for wanted in value)
        case FilterOperator.ARRAY_CONTAINS:
            if not isinstance(field, list):
                return False
            wanted = value if isinstance(value, list) else [value]
            return all(_contains(field, item) for item in wanted)
        case FilterOperator.TEXT_CONTAINS:
            return isinstance(field, str) and isinstance(value, str) and value in field
    raise ValueError(f"Unsupported filter operator {operator!r}.")


def check_filter(query_filter: Any, _depth: int = 0) -> None:
    """Raise a clear error when ``query_filter`` is not a usable filter (or None)."""
    if query_filter is None:
        return
    if _depth > 100:
        raise ValueError("Filters nested more than 100 levels deep are not supported.")
    if isinstance(query_filter, FilterClause):
        if not isinstance(query_filter.key, str) or not query_filter.key:
            raise ValueError(f"A filter clause needs a non-empty string key, got {query_filter.key!r}.")
        operator = FilterOperator(query_filter.operator)
        if operator in _LIST_OPERATORS and not isinstance(query_filter.value, (list, tuple, set, frozenset)):
            raise ValueError(
                f"The {operator.value!r} operator needs a list of values for {query_filter.key!r}, "
                f"got {type(query_filter.value).__name__}."
            )
        if operator is FilterOperator.TEXT_CONTAINS and not isinstance(query_filter.value, str):
            raise ValueError(f"The 'text_contains' operator needs a string value for {query_filter.key!r}.")
        return
    if isinstance(query_filter, QueryFilter):
        FilterCondition(query_filter.condition)
        for entry in query_filter.filters:
            check_filter(entry, _depth + 1)
        return
    raise TypeError(
        f"filters must be a FilterClause, a QueryFilter or None, got {type(query_filter).__name__}."
    )


def matches(query_filter: FilterClause | QueryFilter | None, chunk: Chunk) -> bool:
    """Whether ``chunk`` passes ``query_filter`` (None passes everything)."""
    if query_filter is None:
        return True
    if isinstance(query_filter, FilterClause):
        operator = FilterOperator(query_filter.operator)
        value = query_filter.value
        if isinstance(value, (tuple, set, frozenset)):
            value = list(value)
        return _apply(operator, resolve_field(chunk, query_filter.key), value)
    if isinstance(query_filter, QueryFilter):
        results = (matches(entry, chunk) for entry in query_filter.filters)
        condition = FilterCondition(query_filter.condition)
        if condition is FilterCondition.AND:
            return all(results)
        if condition is FilterCondition.OR:
            return any(results)
        return not any(results)
    raise TypeError(f"filters must be a FilterClause, a QueryFilter or None, got {type(query_filter).__name__}.")
