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
    @warnings.deprecated(
        'BaseSQLRetriever.__init__ is deprecated since 0.6.5 and will be removed in 0.7.0. Use BaseSQLRetriever from vexo_retrieval.retriever.sql_retriever_v2 instead.'
    )
    def __init__(
        self,
        sql_data_store: BaseSQLDataStore,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = None,
        preprocess_query_func: Callable[[str], str] | None = None,
    ) -> None: ...
    @abstractmethod
    async def retrieve(
        self,
        query: str,
        event_emitter: EventEmitter | None = None,
        prompt_kwargs: dict[str, Any] | None = None,
        return_query: bool = False,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]:
        """Run the SQL text and return the store's data frame; with return_query, with the SQL."""
    @staticmethod
    def _default_extract_func(result: str | list[str] | dict[str, str | list[str]]) -> str | list[str]:
        """The language model's output when it is text; anything else is refused."""
