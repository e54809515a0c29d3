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
    data_store: BaseDataStore
    lm_request_processor: LMRequestProcessor | None
    extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]]
    preprocess_query_func: Callable[[str], str]
    def __init__(
        self,
        data_store: BaseDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None:
        """Hold the store and the correction collaborators; nothing is checked or called.

        Args:
            data_store: The store the SQL runs on, held by reference and not checked: a wrong store shows
                when a statement runs. Its coroutine `query(sql, params=..., max_rows=...)` runs one
                statement and returns a DataFrame.
            lm_request_processor: Asks a language model to correct SQL that failed: its `process` gets the
                prompt variables "query" (the failed SQL) and "error_message" (the error's text), with
                `prompt_kwargs`, as keyword arguments. Defaults to None: no correction is asked for.
            extract_func: Called with the request processor's output alone; returns the corrected SQL, which
                must be a str (anything else raises RetrievalValueError) and loses a surrounding Markdown
                SQL code fence, the whitespace around it and one ';' at its end. After the preprocessing the
                statement runs as it is, never rewritten, once it passes a check: a ';', '--', '/*', '*/' or
                '#' anywhere in it, quoted text included, or other than one statement where the SQL parser
                reads it, fails that attempt with RetrievalValueError whose message tells the model what to
                change, as a failed execution does. Defaults to None: the output itself, refused with
                RetrievalValueError unless it is a str.
            preprocess_query_func: Applied to the SQL before every execution, a corrected statement's
                included. Defaults to None: the SQL runs as it is.
        """
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[True],
        **kwargs: Any,
    ) -> tuple[str, pd.DataFrame]:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed.

        Args:
            query: One SQL statement, or a list of statements run concurrently. Each must be a str holding
                more than whitespace, else RetrievalValueError before any runs; a tuple is refused like any
                other non-str. The text runs as written, whitespace included.
            query_filter: Accepted so that the signature matches the other retrievers, and ignored: with one
                statement, a filter that is not None logs a debug line. Defaults to None.
            return_query: When true, each result is the pair (the statement as executed, after
                preprocessing; its DataFrame). Defaults to False.
            **kwargs: Handed unchanged to `_retrieve_single` with each statement: BasicSQLRetriever takes
                `params` (bind parameters), `max_rows` (row limit) and `prompt_kwargs` (extra prompt
                variables of a correction) and ignores any other, a `threshold` or `top_k` included.

        Returns:
            The store's DataFrame, or the pair with return_query; for a list of statements, a list of those
            in statement order.
        """
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[False] = False,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed.

        Args:
            query: One SQL statement, or a list of statements run concurrently. Each must be a str holding
                more than whitespace, else RetrievalValueError before any runs; a tuple is refused like any
                other non-str. The text runs as written, whitespace included.
            query_filter: Accepted so that the signature matches the other retrievers, and ignored: with one
                statement, a filter that is not None logs a debug line. Defaults to None.
            return_query: When true, each result is the pair (the statement as executed, after
                preprocessing; its DataFrame). Defaults to False.
            **kwargs: Handed unchanged to `_retrieve_single` with each statement: BasicSQLRetriever takes
                `params` (bind parameters), `max_rows` (row limit) and `prompt_kwargs` (extra prompt
                variables of a correction) and ignores any other, a `threshold` or `top_k` included.

        Returns:
            The store's DataFrame, or the pair with return_query; for a list of statements, a list of those
            in statement order.
        """
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: bool = False,
        **kwargs: Any,
    ) -> tuple[str, pd.DataFrame] | pd.DataFrame:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed.

        Args:
            query: One SQL statement, or a list of statements run concurrently. Each must be a str holding
                more than whitespace, else RetrievalValueError before any runs; a tuple is refused like any
                other non-str. The text runs as written, whitespace included.
            query_filter: Accepted so that the signature matches the other retrievers, and ignored: with one
                statement, a filter that is not None logs a debug line. Defaults to None.
            return_query: When true, each result is the pair (the statement as executed, after
                preprocessing; its DataFrame). Defaults to False.
            **kwargs: Handed unchanged to `_retrieve_single` with each statement: BasicSQLRetriever takes
                `params` (bind parameters), `max_rows` (row limit) and `prompt_kwargs` (extra prompt
                variables of a correction) and ignores any other, a `threshold` or `top_k` included.

        Returns:
            The store's DataFrame, or the pair with return_query; for a list of statements, a list of those
            in statement order.
        """
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[True],
        **kwargs: Any,
    ) -> list[tuple[str, pd.DataFrame]]:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed.

        Args:
            query: One SQL statement, or a list of statements run concurrently. Each must be a str holding
                more than whitespace, else RetrievalValueError before any runs; a tuple is refused like any
                other non-str. The text runs as written, whitespace included.
            query_filter: Accepted so that the signature matches the other retrievers, and ignored: with one
                statement, a filter that is not None logs a debug line. Defaults to None.
            return_query: When true, each result is the pair (the statement as executed, after
                preprocessing; its DataFrame). Defaults to False.
            **kwargs: Handed unchanged to `_retrieve_single` with each statement: BasicSQLRetriever takes
                `params` (bind parameters), `max_rows` (row limit) and `prompt_kwargs` (extra prompt
                variables of a correction) and ignores any other, a `threshold` or `top_k` included.

        Returns:
            The store's DataFrame, or the pair with return_query; for a list of statements, a list of those
            in statement order.
        """
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: Literal[False] = False,
        **kwargs: Any,
    ) -> list[pd.DataFrame]:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed.

        Args:
            query: One SQL statement, or a list of statements run concurrently. Each must be a str holding
                more than whitespace, else RetrievalValueError before any runs; a tuple is refused like any
                other non-str. The text runs as written, whitespace included.
            query_filter: Accepted so that the signature matches the other retrievers, and ignored: with one
                statement, a filter that is not None logs a debug line. Defaults to None.
            return_query: When true, each result is the pair (the statement as executed, after
                preprocessing; its DataFrame). Defaults to False.
            **kwargs: Handed unchanged to `_retrieve_single` with each statement: BasicSQLRetriever takes
                `params` (bind parameters), `max_rows` (row limit) and `prompt_kwargs` (extra prompt
                variables of a correction) and ignores any other, a `threshold` or `top_k` included.

        Returns:
            The store's DataFrame, or the pair with return_query; for a list of statements, a list of those
            in statement order.
        """
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        *,
        return_query: bool = False,
        **kwargs: Any,
    ) -> list[tuple[str, pd.DataFrame]] | list[pd.DataFrame]:
        """Run one SQL statement, or each statement of a list concurrently, and return the data frames; with return_query, each with the SQL as executed.

        Args:
            query: One SQL statement, or a list of statements run concurrently. Each must be a str holding
                more than whitespace, else RetrievalValueError before any runs; a tuple is refused like any
                other non-str. The text runs as written, whitespace included.
            query_filter: Accepted so that the signature matches the other retrievers, and ignored: with one
                statement, a filter that is not None logs a debug line. Defaults to None.
            return_query: When true, each result is the pair (the statement as executed, after
                preprocessing; its DataFrame). Defaults to False.
            **kwargs: Handed unchanged to `_retrieve_single` with each statement: BasicSQLRetriever takes
                `params` (bind parameters), `max_rows` (row limit) and `prompt_kwargs` (extra prompt
                variables of a correction) and ignores any other, a `threshold` or `top_k` included.

        Returns:
            The store's DataFrame, or the pair with return_query; for a list of statements, a list of those
            in statement order.
        """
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
