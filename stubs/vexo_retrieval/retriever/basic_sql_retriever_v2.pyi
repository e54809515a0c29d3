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
    """Runs one SQL statement on a data store with bind parameters and a row limit; a statement that fails is corrected by a language model, up to max_retries times."""
    max_retries: int
    def __init__(
        self,
        data_store: BaseDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        max_retries: int = 0,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None: ...
    async def _retrieve_single(
        self,
        query: str | None = None,
        params: dict[str, Any] | None = None,
        max_rows: int | None = None,
        prompt_kwargs: dict[str, Any] | None = None,
        return_query: bool = False,
        **kwargs: Any,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]:
        """Run one statement with params and max_rows; correct a failing one with the language model, up to max_retries times."""
    async def _correct_query_with_lm(
        self,
        current_query: str,
        error: Exception,
        prompt_kwargs: dict[str, Any] | None,
    ) -> str:
        """Ask the language model for a corrected statement."""
