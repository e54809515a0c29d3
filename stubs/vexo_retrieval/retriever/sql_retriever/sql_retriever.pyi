# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base of the deprecated SQL retrievers over the legacy SQL data store."""

import pandas as pd
import warnings
from abc import ABC, abstractmethod
from typing import Any, Callable
from vexo_core.event import EventEmitter
from vexo_core.schema import Component, main
from vexo_core.utils.imports import deprecated
from vexo_datastore.sql_data_store.sql_data_store import BaseSQLDataStore
from vexo_inference.request_processor import LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError


@warnings.deprecated(
    'BaseSQLRetriever is deprecated since 0.6.5 and will be removed in 0.7.0. Use BaseSQLRetriever from vexo_retrieval.retriever.sql_retriever_v2 instead.'
)
class BaseSQLRetriever(Component, ABC):
    """Deprecated base of the SQL retrievers over the legacy SQL data store: the store, an optional language model that corrects failed SQL, its extractor and the SQL preprocessing."""
    sql_data_store: BaseSQLDataStore
    lm_request_processor: LMRequestProcessor | None
    extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]]
    preprocess_query_func: Callable[[str], str]
    @warnings.deprecated(
        'BaseSQLRetriever.__init__ is deprecated since 0.6.5 and will be removed in 0.7.0. Use BaseSQLRetriever from vexo_retrieval.retriever.sql_retriever_v2 instead.'
    )
    def __init__(
        self,
        sql_data_store: BaseSQLDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None:
        """Hold the store and the correction collaborators; nothing is checked or called.

        Args:
            sql_data_store: The legacy SQL store the SQL runs on, held by reference and not checked. Its
                coroutine `query(sql)` runs one SQL text and returns a DataFrame.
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
    @abstractmethod
    async def retrieve(
        self,
        query: str,
        event_emitter: EventEmitter | None = None,
        prompt_kwargs: dict[str, Any] | None = None,
        return_query: bool = False,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]:
        """Run the SQL text and return the store's data frame; with return_query, with the SQL.

        Args:
            query: The SQL text. This base refuses one that is not a str, or is blank, with
                RetrievalValueError, and raises RetrievalNotImplementedError for any other: subclasses run
                it.
            event_emitter: Accepted and never read: no events are emitted. Defaults to None.
            prompt_kwargs: Extra prompt variables of a correction request, added after "query" and
                "error_message", so that a key of either name replaces them; the dict itself is not changed.
                Defaults to None: those two only.
            return_query: When true, the result is the pair (the SQL before preprocessing, the DataFrame).
                Defaults to False.

        Returns:
            The store's DataFrame, or the pair with return_query.
        """
    @staticmethod
    def _default_extract_func(result: str | list[str] | dict[str, str | list[str]]) -> str | list[str]:
        """The language model's output when it is text; anything else is refused."""
