# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A query transformer that expands each query into one or more queries with a language model."""

import asyncio
from typing import Any, Callable, ClassVar, Literal
from vexo_inference.component.lm_component import LMComponent
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.request_processor import LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries


class OneToManyQueryTransformer(BaseQueryTransformer, LMComponent):
    """Expands each query into one or more queries with a language model, all requests of a call together; every string in one flat list. It may give several strings per query, so `transform(..., return_str=True)` raises RetrievalNotImplementedError."""
    supports_single_output: bool
    prompt_vars: ClassVar[set[str]]
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[Queries | dict[str, Queries]], Queries] | Callable[[dict[str, Any]], Queries] | None = None,
        on_error: ErrorHandling | Literal['keep', 'empty', 'raise'] = ErrorHandling.RAISE,
        *,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None:
        """Resolve the language model (refusing a bad combination of model arguments), then initialise the model component and the transformer base.

        Args:
            lm_request_processor: Deprecated (logs a warning at each construction): a request processor
                whose invoker and fallbacks are used. Give exactly one of it and `lm_invoker`, else
                RetrievalValueError. Defaults to None.
            extract_func: Turns each normalised model output (a string, a list of strings, or a dictionary
                for a structured output) into a string or a list of strings. Defaults to None:
                `_default_extract_func`, which keeps a string or list and flattens a dictionary into its
                strings; `json_extractor(key)` makes one for a structured output.
            on_error: What transform does when the transformation fails with an Exception:
                ErrorHandling.RAISE raises it again, KEEP returns the query itself as a list of strings,
                EMPTY an empty list; the plain strings "raise", "keep" and "empty" work the same. Defaults
                to RAISE. Not checked: any other value makes a failed transformation raise
                RetrievalValueError. The query's own checks and cancellation are never covered.
            lm_invoker: The language model asked for each transformation. Give exactly one of it and
                `lm_request_processor`, else RetrievalValueError. Defaults to None.
            fallback_lms: Invokers tried in order when `lm_invoker` fails; with `lm_request_processor` a
                non-empty list raises RetrievalValueError. Defaults to None: no fallbacks.
        """
    async def _transform(self, query: Queries | dict[str, str]) -> list[str]:
        """One model request per input, sent together; all strings of all inputs, in input order.

        Args:
            query: The query as transform let it through (the caller's own object): a string, a list of
                strings, or a dictionary of prompt variables.
        """
