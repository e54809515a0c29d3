# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base of the deprecated SQL retrievers over the legacy SQL data store."""

import pandas as pd
from abc import ABC as ABC, abstractmethod as abstractmethod
from typing import Any as Any, Callable as Callable
from vexo_core.event import EventEmitter as EventEmitter
from vexo_core.schema import Component as Component, main as main
from vexo_core.utils.imports import deprecated as deprecated
from vexo_datastore.sql_data_store.sql_data_store import BaseSQLDataStore as BaseSQLDataStore
from vexo_inference.request_processor import LMRequestProcessor as LMRequestProcessor
from vexo_retrieval.exceptions import (
    RetrievalNotImplementedError as RetrievalNotImplementedError,
    RetrievalValueError as RetrievalValueError,
)


class BaseSQLRetriever(Component, ABC):
    """Deprecated base of the SQL retrievers over the legacy SQL data store: the store, an optional language model that corrects failed SQL, its extractor and the SQL preprocessing."""
    def __init__(
        self,
        sql_data_store: BaseSQLDataStore,
        lm_request_processor: LMRequestProcessor | None = ...,
        extract_func: Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None = ...,
        preprocess_query_func: Callable[[str], str] | None = ...,
    ) -> None: ...
    @abstractmethod
    async def retrieve(
        self,
        query: str,
        event_emitter: EventEmitter | None = ...,
        prompt_kwargs: dict[str, Any] | None = ...,
        return_query: bool = ...,
    ) -> pd.DataFrame | tuple[str, pd.DataFrame]:
        """Run the SQL text and return the store's data frame; with return_query, with the SQL."""
    @staticmethod
    def _default_extract_func(result: str | list[str] | dict[str, str | list[str]]) -> str | list[str]:
        """The language model's output when it is text; anything else is refused."""
