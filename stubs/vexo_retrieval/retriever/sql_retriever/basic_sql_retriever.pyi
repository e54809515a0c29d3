# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The deprecated basic SQL retriever over the legacy SQL data store."""

import pandas as pd
from typing import Any as Any, Callable as Callable
from vexo_core.event import EventEmitter as EventEmitter
from vexo_core.utils import LoggerManager as LoggerManager
from vexo_core.utils.imports import deprecated as deprecated
from vexo_datastore.sql_data_store.sql_data_store import BaseSQLDataStore as BaseSQLDataStore
from vexo_inference.request_processor import LMRequestProcessor as LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalValueError as RetrievalValueError
from vexo_retrieval.retriever.sql_retriever.sql_retriever import BaseSQLRetriever as BaseSQLRetriever
from vexo_retrieval.utils.sql_utils import format_sql_query as format_sql_query

DEFAULT_RETRYER_SYSTEM_PROMPT: str


class BasicSQLRetriever(BaseSQLRetriever):
    """Deprecated: runs SQL on the legacy SQL data store; SQL that fails is corrected by a language model, up to max_retries times."""
    max_retries: int
    def __init__(
        self,
        sql_data_store: BaseSQLDataStore,
        lm_request_processor: LMRequestProcessor | None = ...,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = ...,
        max_retries: int = ...,
        preprocess_query_func: Callable[[str], str] | None = ...,
    ) -> None: ...
    async def retrieve(
        self,
        query: str,
        event_emitter: EventEmitter | None = ...,
        prompt_kwargs: dict[str, Any] | None = ...,
        return_query: bool = ...,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]:
        """Run the SQL text and return the store's data frame; SQL that fails is corrected by the language model, up to max_retries times. With return_query, the SQL (before preprocessing) comes with it."""
