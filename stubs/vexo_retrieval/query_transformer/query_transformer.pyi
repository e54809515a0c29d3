# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The base of query transformers, their error policy and the query types."""

from abc import ABC, abstractmethod
from enum import StrEnum
from pydantic import BaseModel
from typing import Any, Callable, Literal, TypeAlias, overload
from vexo_core.schema import Component, main
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.request_processor import LMRequestProcessor
from vexo_inference.schema import LMOutput
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.utils.dict_utils import flatten_str_dict

Queries: TypeAlias = str | list[str]


class ErrorHandling(StrEnum):
    """What a query transformer does when its transformation fails."""
    KEEP = 'keep'
    EMPTY = 'empty'
    RAISE = 'raise'


class BaseQueryTransformer(Component, ABC):
    """Base of query transformers: checks the query, runs `_transform` under the error policy and shapes the result."""
    supports_single_output: bool
    def __init__(
        self,
        extract_func: Callable[[Queries | dict[str, Queries]], Queries] | None = None,
        on_error: ErrorHandling = ...,
    ) -> None: ...
    @abstractmethod
    async def _transform(self, query: Queries | dict[str, Queries]) -> list[str]:
        """Transform the query. Subclasses implement it."""
    @overload
    async def transform(self, query: Queries | dict[str, Queries], *, return_str: Literal[True]) -> str | None:
        """Transform the query: a list of strings, or with `return_str` the first of them (None when there is none)."""
    @overload
    async def transform(self, query: Queries | dict[str, Queries], *, return_str: Literal[False] = ...) -> list[str]:
        """Transform the query: a list of strings, or with `return_str` the first of them (None when there is none)."""
    def _resolve_lm_component_inputs(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> tuple[BaseLMInvoker, list[BaseLMInvoker]]:
        """The invoker and fallback invokers to use, from exactly one of a request processor (deprecated) and an invoker."""
    def _keep_fallback(self, query: Queries | dict[str, Queries]) -> list[str]:
        """The query as a list of strings: what the KEEP policy returns."""
    @staticmethod
    def _normalize_lm_output(lm_output: LMOutput) -> Queries | dict[str, Any]:
        """The structured output (a model as a dictionary), else the texts when there are several, else the text."""
    @staticmethod
    def json_extractor(key: str) -> Callable[[dict[str, Any]], Queries]:
        """An extractor that takes the value under `key` from a structured output."""
    @staticmethod
    def _default_extract_func(result: Queries | dict[str, Queries]) -> Queries:
        """A string or list as it is, a dictionary flattened to its strings."""
