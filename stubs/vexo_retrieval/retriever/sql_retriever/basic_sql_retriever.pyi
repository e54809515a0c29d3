# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The deprecated basic SQL retriever over the legacy SQL data store."""

import pandas as pd
import warnings
from typing import Any, Callable
from vexo_core.event import EventEmitter
from vexo_core.utils import LoggerManager
from vexo_core.utils.imports import deprecated
from vexo_datastore.sql_data_store.sql_data_store import BaseSQLDataStore
from vexo_inference.request_processor import LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.sql_retriever.sql_retriever import BaseSQLRetriever
from vexo_retrieval.utils.sql_utils import format_sql_query

DEFAULT_RETRYER_SYSTEM_PROMPT: str


@warnings.deprecated(
    'BasicSQLRetriever is deprecated since 0.6.5 and will be removed in 0.7.0. Use BasicSQLRetriever from vexo_retrieval.retriever.basic_sql_retriever_v2 instead.'
)
class BasicSQLRetriever(BaseSQLRetriever):
    """Deprecated: runs SQL on the legacy SQL data store; SQL that fails is corrected by a language model, up to max_retries times."""
    max_retries: int
    @warnings.deprecated(
        'BasicSQLRetriever.__init__ is deprecated since 0.6.5 and will be removed in 0.7.0. Use BasicSQLRetriever from vexo_retrieval.retriever.basic_sql_retriever_v2 instead.'
    )
    def __init__(
        self,
        sql_data_store: BaseSQLDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        max_retries: int = 0,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None: ...
    async def retrieve(
        self,
        query: str,
        event_emitter: EventEmitter | None = None,
        prompt_kwargs: dict[str, Any] | None = None,
        return_query: bool = False,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]:
        """Run the SQL text and return the store's data frame; SQL that fails is corrected by the language model, up to max_retries times. With return_query, the SQL (before preprocessing) comes with it."""
