# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A query transformer that turns questions into syntax-checked SQL with a language model."""

from typing import Callable as Callable
from vexo_core.schema import main as main
from vexo_inference.component import LMComponent as LMComponent, LMComponentSlot as LMComponentSlot
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker as BaseLMInvoker
from vexo_inference.request_processor import LMRequestProcessor as LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalValueError as RetrievalValueError
from vexo_retrieval.query_transformer import OneToOneQueryTransformer as OneToOneQueryTransformer
from vexo_retrieval.query_transformer.query_transformer import (
    BaseQueryTransformer as BaseQueryTransformer,
    ErrorHandling as ErrorHandling,
    Queries as Queries,
)
from vexo_retrieval.utils.sql_utils import format_sql_query as format_sql_query, validate_query as validate_query

DEFAULT_SYSTEM_PROMPT: str
DEFAULT_RETRY_SYSTEM_PROMPT: str


class TextToSQLQueryTransformer(OneToOneQueryTransformer):
    """Turns each question into one SQL statement with a language model, then checks every statement and has a repair model fix one that fails, a bounded number of times."""
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = ...,
        extract_func: Callable[[Queries | dict[str, Queries]], Queries] | None = ...,
        dialect: str = ...,
        retry_lm_request_processor: LMRequestProcessor | None = ...,
        retry_extract_func: Callable[[Queries | dict[str, Queries]], Queries] | None = ...,
        max_retries: int = ...,
        retry_params: list[str] | None = ...,
        on_error: ErrorHandling = ...,
        *,
        lm_invoker: BaseLMInvoker | None = ...,
        fallback_lms: list[BaseLMInvoker] | None = ...,
        retry_lm_invoker: BaseLMInvoker | None = ...,
        retry_fallback_lms: list[BaseLMInvoker] | None = ...,
    ) -> None: ...
    async def transform(self, query: Queries | dict[str, Queries], *, return_str: bool = ...) -> list[str] | str | None:
        """SQL for each question, checked (and repaired when configured) one statement after another; with `return_str` the first statement, or None."""
    async def _validate_with_retry(self, sql_query: str, query: str | dict[str, Queries]) -> str:
        """The formatted statement once it parses, repairing it up to `max_retries` times."""
