# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A query transformer that condenses several queries into one with a language model."""

from typing import Callable, ClassVar
from vexo_inference.component import LMComponent
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.request_processor import LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries


class ManyToOneQueryTransformer(BaseQueryTransformer, LMComponent):
    """Condenses several queries into one with a single language-model request."""
    prompt_vars: ClassVar[set[str]]
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[Queries | dict[str, Queries]], Queries] | None = None,
        combine_func: Callable[[list[str]], str] | None = None,
        on_error: ErrorHandling = ...,
        *,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None: ...
    async def _transform(self, query: Queries | dict[str, Queries]) -> list[str]:
        """One model request with the queries combined; at most one string."""
    @staticmethod
    def _default_combine_func(queries: list[str]) -> str:
        """The queries joined with a blank line between them."""
