# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The basic SQL retriever: SQL with bind parameters and a row limit, corrected by a language model when it fails."""

import pandas as pd
from typing import Any, Callable
from vexo_datastore.data_store.base import BaseDataStore
from vexo_inference.request_processor import LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.sql_retriever_v2 import BaseSQLRetriever
from vexo_retrieval.utils.sql_utils import format_sql_query


class BasicSQLRetriever(BaseSQLRetriever):
    """Runs one SQL statement on a data store with bind parameters and a row limit; a statement that fails with a value or runtime error is corrected by a language model, up to max_retries times. Without a model that error is raised as it is; once the attempts are spent, RetrievalValueError is raised with it as the cause."""
    max_retries: int
    def __init__(
        self,
        data_store: BaseDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        max_retries: int = 0,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None:
        """Hold the store and the correction collaborators; the store is not called.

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
            max_retries: How many corrected statements may run after the first execution fails: at most
                max_retries + 1 executions and max_retries requests to the model. Defaults to 0: no
                correction. Above 0 it needs `lm_request_processor`, else RetrievalValueError; a negative
                value runs nothing, and every retrieval raises RetrievalValueError.
            preprocess_query_func: Applied to the SQL before every execution, a corrected statement's
                included. Defaults to None: the SQL runs as it is.
        """
    async def _retrieve_single(
        self,
        query: str | None = None,
        params: dict[str, Any] | None = None,
        max_rows: int | None = None,
        prompt_kwargs: dict[str, Any] | None = None,
        return_query: bool = False,
        **kwargs: Any,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]:
        """Run one statement with params and max_rows; correct a failing one with the language model, up to max_retries times.

        Args:
            query: The statement to run.
            params: The bind parameters, by placeholder name, handed to the store with every execution,
                corrected statements included: values from users belong here, never in the SQL text.
                Defaults to None.
            max_rows: The row limit, handed to the store unchanged. Defaults to None: the store's own.
            prompt_kwargs: Extra prompt variables of a correction request; "query" (the failed statement
                before preprocessing) and "error_message" (the error's text) replace keys of the same name.
                The dict itself is not changed. Defaults to None: those two only.
            return_query: When true, the result is the pair (the statement as executed, after preprocessing;
                its DataFrame). Defaults to False.
            **kwargs: Accepted and ignored.
        """
    async def _correct_query_with_lm(
        self,
        current_query: str,
        error: Exception,
        prompt_kwargs: dict[str, Any] | None,
    ) -> str:
        """Ask the language model for a corrected statement."""
