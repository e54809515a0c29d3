# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A query transformer that expands each query into one or more queries with a language model."""

import asyncio
from typing import Callable, ClassVar
from vexo_inference.component.lm_component import LMComponent
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.request_processor import LMRequestProcessor
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries


class OneToManyQueryTransformer(BaseQueryTransformer, LMComponent):
    """Expands each query into one or more queries with a language model, all requests of a call together; every string in one flat list."""
    supports_single_output: bool
    prompt_vars: ClassVar[set[str]]
    def __init__(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        extract_func: Callable[[Queries | dict[str, Queries]], Queries] | None = None,
        on_error: ErrorHandling = ...,
        *,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None: ...
    async def _transform(self, query: Queries | dict[str, str]) -> list[str]:
        """One model request per input, sent together; all strings of all inputs, in input order."""
