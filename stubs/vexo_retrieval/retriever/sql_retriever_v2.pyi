# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base of the SQL retrievers that run SQL on a data store and return data frames."""

import pandas as pd
from abc import ABC, abstractmethod
from pandas import DataFrame
from typing import Any, Callable, Literal, overload
from vexo_core.schema import main
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
from vexo_datastore.data_store.base import BaseDataStore
from vexo_inference.request_processor import LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.retriever.retriever import BaseRetriever


class BaseSQLRetriever(BaseRetriever[DataFrame], ABC):
    """Base of the SQL retrievers: runs SQL on a data store and returns its data frames; a failed statement may be corrected by a language model."""
    def __init__(
        self,
        data_store: BaseDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None: ...
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[True],
        **kwargs: Any,
    ) -> tuple[str, pd.DataFrame]:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed."""
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[False] = False,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed."""
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[True],
        **kwargs: Any,
    ) -> list[tuple[str, pd.DataFrame]]:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed."""
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[False] = False,
        **kwargs: Any,
    ) -> list[pd.DataFrame]:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed."""
    @abstractmethod
    async def _retrieve_single(
        self,
        query: str | None = None,
        **kwargs: Any,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]:
        """Run one statement. Subclasses implement it."""
    @staticmethod
    def _default_extract_func(result: str | list[str] | dict[str, str | list[str]]) -> str | list[str]:
        """The language model's output when it is text; anything else is refused."""
