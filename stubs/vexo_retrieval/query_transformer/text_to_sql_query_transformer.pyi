# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A query transformer that turns questions into syntax-checked SQL with a language model."""

from typing import Any, Callable, Literal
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
    dialect: str
    max_retries: int
    retry_params: list[str]
    retry_extract_func: Callable[[Queries | dict[str, Queries]], Queries]
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[Queries | dict[str, Queries]], Queries] | Callable[[dict[str, Any]], Queries] | None = None,
        dialect: str = 'postgres',
        retry_lm_request_processor: LMRequestProcessor | None = None,
        retry_extract_func: Callable[[Queries | dict[str, Queries]], Queries] | None = None,
        max_retries: int = 0,
        retry_params: list[str] | None = None,
        on_error: ErrorHandling | Literal['keep', 'empty', 'raise'] = ErrorHandling.RAISE,
        *,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
        retry_lm_invoker: BaseLMInvoker | None = None,
        retry_fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None:
        """Check the settings, then set up the SQL-generating model and, with any repair argument, the repair model beside it.

        Args:
            lm_request_processor: Deprecated (logs a warning at each construction): a request processor
                whose invoker and fallbacks are used. Give exactly one of it and `lm_invoker`, else
                RetrievalValueError. Defaults to None.
            extract_func: Turns each normalised model output (a string, a list of strings, or a dictionary
                for a structured output) into a string or a list of strings. Defaults to None:
                `_default_extract_func`, which keeps a string or list and flattens a dictionary into its
                strings; `json_extractor(key)` makes one for a structured output.
            dialect: The SQL dialect the syntax check parses with, read at every check. Defaults to
                "postgres"; a name the parser does not know fails every check.
            retry_lm_request_processor: Deprecated (logs a warning): a request processor that supplies the
                repair model. Cannot be combined with any invoker argument. Defaults to None.
            retry_extract_func: Turns the repair model's normalised output into the next SQL text; anything
                but a string raises RetrievalValueError. Defaults to None: `_default_extract_func`.
            max_retries: Repairs allowed per statement after its first failed check: at most max_retries + 1
                checks. Defaults to 0: one check, no repair. Above 0 needs `retry_lm_request_processor` or
                `retry_lm_invoker`; a negative value raises RetrievalValueError.
            retry_params: The question's fields forwarded to the repair model (a string question is the
                field `query`); a forwarded `failed_query` or `error_message` replaces the generated one.
                The name `slot` raises RetrievalValueError. Defaults to None: none forwarded.
            on_error: What transform does when the SQL-generating step fails with an Exception:
                ErrorHandling.RAISE raises it again, KEEP checks the questions themselves as SQL, EMPTY
                gives no statement; the plain strings work the same. Defaults to RAISE. Errors of the checks
                and repairs always reach the caller.
            lm_invoker: The language model asked for each transformation. Give exactly one of it and
                `lm_request_processor`, else RetrievalValueError. Defaults to None.
            fallback_lms: Invokers tried in order when `lm_invoker` fails; with `lm_request_processor` a
                non-empty list raises RetrievalValueError. Defaults to None: no fallbacks.
            retry_lm_invoker: The repair model, asked with the failed SQL, the check's error message and the
                forwarded fields. Defaults to None: no repair.
            retry_fallback_lms: Invokers tried in order when the repair model fails; they need
                `retry_lm_invoker` itself, else RetrievalValueError. Defaults to None.
        """
    async def transform(
        self,
        query: Queries | dict[str, Queries],
        *,
        return_str: bool = False,
    ) -> list[str] | str | None:
        """SQL for each question, checked (and repaired when configured) one statement after another; with `return_str` the first statement, or None.

        `on_error` covers the SQL-generating step only (with KEEP the questions themselves are then checked as SQL): a statement still failing its check after max_retries repairs raises RetrievalValueError, and a failing repair request raises its error, whatever `on_error` says.

        Args:
            query: The query: a non-empty string, a list of strings, or a dictionary of prompt variables
                whose values are strings or lists of strings. Anything else (None, a tuple, a number) or a
                blank string raises RetrievalValueError whatever `on_error` says; an empty list or
                dictionary is not refused.
            return_str: Return the first statement instead of the list, or None when there is none. Defaults
                to False.

        Returns:
            The checked (and repaired) statements, one per SQL text of the generating step, in its order;
            with `return_str` the first of them, or None.
        """
    async def _validate_with_retry(self, sql_query: str, query: str | dict[str, Queries]) -> str:
        """The formatted statement once it parses in `dialect` as exactly one statement, repairing it up to `max_retries` times; the text is the model's own, never rewritten.

        Args:
            sql_query: One SQL text of the generating step.
            query: The question it belongs to; its fields named in `retry_params` go to the repair model.

        Returns:
            The formatted statement that passed the check.
        """
