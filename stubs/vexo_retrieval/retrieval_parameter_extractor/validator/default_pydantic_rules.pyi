# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Default model rules for retrieval parameters."""

from enum import Enum
from pydantic import BaseModel, Field
from typing import Any, Literal


class FilterOperator(str, Enum):
    """Valid filter operators."""
    EQUALS = 'eq'
    NOT_EQUALS = 'neq'
    GREATER_THAN = 'gt'
    GREATER_THAN_EQUALS = 'gte'
    LESS_THAN = 'lt'
    LESS_THAN_EQUALS = 'lte'
    IN = 'in'
    NOT_IN = 'nin'
    LIKE = 'like'


class SortOrder(str, Enum):
    """Valid sort orders."""
    ASCENDING = 'asc'
    DESCENDING = 'desc'


class FilterCondition(BaseModel):
    """Model for a single filter condition."""
    field: str
    """Field name to filter on"""
    operator: FilterOperator
    """Filter operator"""
    value: str | int | float | bool | list[Any]
    """Value to filter by"""
    def __init__(
        self,
        *,
        field: str,
        operator: FilterOperator | Literal['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'in', 'nin', 'like'],
        value: str | int | float | bool | list[Any],
    ) -> None:
        """Model for a single filter condition.

        Args:
            field: Field name to filter on
            operator: Filter operator
            value: Value to filter by
        """


class SortCondition(BaseModel):
    """Model for a single sort condition."""
    field: str
    """Field name to sort by"""
    order: SortOrder
    """Sort order"""
    def __init__(self, *, field: str, order: SortOrder | Literal['asc', 'desc']) -> None:
        """Model for a single sort condition.

        Args:
            field: Field name to sort by
            order: Sort order
        """


class DefaultRetrievalSchema(BaseModel):
    """Default schema for retrieval parameters."""
    query: str
    """The search query string"""
    filters: list[FilterCondition] | None = ...
    """List of filter conditions"""
    sort: list[SortCondition] | None = ...
    """List of sort conditions"""
