# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A query transformer that turns questions into syntax-checked SQL with a language model."""

from typing import Callable
from vexo_core.schema import main
from vexo_inference.component import LMComponent, LMComponentSlot
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.request_processor import LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.query_transformer import OneToOneQueryTransformer
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries
from vexo_retrieval.utils.sql_utils import format_sql_query, validate_query

DEFAULT_SYSTEM_PROMPT: str
DEFAULT_RETRY_SYSTEM_PROMPT: str


class TextToSQLQueryTransformer(OneToOneQueryTransformer):
    """Turns each question into one SQL statement with a language model, then checks every statement and has a repair model fix one that fails, a bounded number of times."""
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[Queries | dict[str, Queries]], Queries] | None = None,
        dialect: str = 'postgres',
        retry_lm_request_processor: LMRequestProcessor | None = None,
        retry_extract_func: Callable[[Queries | dict[str, Queries]], Queries] | None = None,
        max_retries: int = 0,
        retry_params: list[str] | None = None,
        on_error: ErrorHandling = ...,
        *,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
        retry_lm_invoker: BaseLMInvoker | None = None,
        retry_fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None: ...
    async def transform(
        self,
        query: Queries | dict[str, Queries],
        *,
        return_str: bool = False,
    ) -> list[str] | str | None:
        """SQL for each question, checked (and repaired when configured) one statement after another; with `return_str` the first statement, or None."""
    async def _validate_with_retry(self, sql_query: str, query: str | dict[str, Queries]) -> str:
        """The formatted statement once it parses, repairing it up to `max_retries` times."""
