"""Filters of the data stores: the schema and its builders.

The builders are importable from here (``from vexo_datastore.core.filters import in_``)
and, as a module, from ``vexo_datastore.core.filters.filter``.
"""

from vexo_datastore.core.filters import filter
from vexo_datastore.core.filters.filter import (
    all_,
    and_,
    any_,
    array_contains,
    eq,
    gt,
    gte,
    in_,
    lt,
    lte,
    ne,
    nin,
    not_,
    or_,
    text_contains,
)
from vexo_datastore.core.filters.schema import (
    ARRAY_FILTER_OPERATORS,
    FilterClause,
    FilterCondition,
    FilterOperator,
    QueryFilter,
    QueryOptions,
)

__all__ = [
    "ARRAY_FILTER_OPERATORS",
    "FilterClause",
    "FilterCondition",
    "FilterOperator",
    "QueryFilter",
    "QueryOptions",
    "all_",
    "and_",
    "any_",
    "array_contains",
    "eq",
    "filter",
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
