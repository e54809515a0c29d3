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
    extract_func: Callable[[Queries | dict[str, Queries]], Queries]
    on_error: ErrorHandling
    def __init__(
        self,
        extract_func: Callable[[Queries | dict[str, Queries]], Queries] | Callable[[dict[str, Any]], Queries] | None = None,
        on_error: ErrorHandling | Literal['keep', 'empty', 'raise'] = ErrorHandling.RAISE,
    ) -> None:
        """Keep the extractor and the error policy.

        Args:
            extract_func: Turns each normalised model output (a string, a list of strings, or a dictionary
                for a structured output) into a string or a list of strings. Defaults to None:
                `_default_extract_func`, which keeps a string or list and flattens a dictionary into its
                strings; `json_extractor(key)` makes one for a structured output.
            on_error: What transform does when the transformation fails with an Exception:
                ErrorHandling.RAISE raises it again, KEEP returns the query itself as a list of strings,
                EMPTY an empty list; the plain strings "raise", "keep" and "empty" work the same. Defaults
                to RAISE. Not checked: any other value makes a failed transformation raise
                RetrievalValueError. The query's own checks and cancellation are never covered.
        """
    @abstractmethod
    async def _transform(self, query: Queries | dict[str, Queries]) -> list[str]:
        """Transform the query. Subclasses implement it.

        Args:
            query: The query as transform let it through (the caller's own object): a string, a list of
                strings, or a dictionary of prompt variables.

        Returns:
            The transformed strings.
        """
    @overload
    async def transform(self, query: Queries | dict[str, Queries], *, return_str: Literal[True]) -> str | None:
        """Transform the query: a list of strings, or with `return_str` the first of them (None when there is none).

        A failed transformation follows the instance's `on_error`: raised again (the default), the query kept as a list of strings, or an empty list; nothing is logged. The checks of `query` and `return_str` raise whatever `on_error` says.

        Args:
            query: The query: a non-empty string, a list of strings, or a dictionary of prompt variables
                whose values are strings or lists of strings. Anything else (None, a tuple, a number) or a
                blank string raises RetrievalValueError whatever `on_error` says; an empty list or
                dictionary is not refused.
            return_str: Return the first string of the result instead of the list, or None when the result
                is empty. Defaults to False. A transformer that may give several strings per query
                (`supports_single_output` false) refuses True with RetrievalNotImplementedError before it
                looks at the query.

        Returns:
            The strings the transformer made (or the policy's fallback); with `return_str` the first of
            them, or None.
        """
    @overload
    async def transform(self, query: Queries | dict[str, Queries], *, return_str: Literal[False] = False) -> list[str]:
        """Transform the query: a list of strings, or with `return_str` the first of them (None when there is none).

        A failed transformation follows the instance's `on_error`: raised again (the default), the query kept as a list of strings, or an empty list; nothing is logged. The checks of `query` and `return_str` raise whatever `on_error` says.

        Args:
            query: The query: a non-empty string, a list of strings, or a dictionary of prompt variables
                whose values are strings or lists of strings. Anything else (None, a tuple, a number) or a
                blank string raises RetrievalValueError whatever `on_error` says; an empty list or
                dictionary is not refused.
            return_str: Return the first string of the result instead of the list, or None when the result
                is empty. Defaults to False. A transformer that may give several strings per query
                (`supports_single_output` false) refuses True with RetrievalNotImplementedError before it
                looks at the query.

        Returns:
            The strings the transformer made (or the policy's fallback); with `return_str` the first of
            them, or None.
        """
    @overload
    async def transform(
        self,
        query: Queries | dict[str, Queries],
        *,
        return_str: bool = False,
    ) -> str | None | list[str]:
        """Transform the query: a list of strings, or with `return_str` the first of them (None when there is none).

        A failed transformation follows the instance's `on_error`: raised again (the default), the query kept as a list of strings, or an empty list; nothing is logged. The checks of `query` and `return_str` raise whatever `on_error` says.

        Args:
            query: The query: a non-empty string, a list of strings, or a dictionary of prompt variables
                whose values are strings or lists of strings. Anything else (None, a tuple, a number) or a
                blank string raises RetrievalValueError whatever `on_error` says; an empty list or
                dictionary is not refused.
            return_str: Return the first string of the result instead of the list, or None when the result
                is empty. Defaults to False. A transformer that may give several strings per query
                (`supports_single_output` false) refuses True with RetrievalNotImplementedError before it
                looks at the query.

        Returns:
            The strings the transformer made (or the policy's fallback); with `return_str` the first of
            them, or None.
        """
    def _resolve_lm_component_inputs(
        self,
        lm_request_processor: LMRequestProcessor | None = None,
        lm_invoker: BaseLMInvoker | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> tuple[BaseLMInvoker, list[BaseLMInvoker]]:
        """The invoker and fallback invokers to use, from exactly one of a request processor (deprecated) and an invoker.

        Args:
            lm_request_processor: Deprecated (logs a warning at each construction): a request processor
                whose invoker and fallbacks are used. Give exactly one of it and `lm_invoker`, else
                RetrievalValueError. Defaults to None.
            lm_invoker: The language model asked for each transformation. Give exactly one of it and
                `lm_request_processor`, else RetrievalValueError. Defaults to None.
            fallback_lms: Invokers tried in order when `lm_invoker` fails; with `lm_request_processor` a
                non-empty list raises RetrievalValueError. Defaults to None: no fallbacks.

        Returns:
            The invoker and the fallback list (a new empty list when there are none).
        """
    def _keep_fallback(self, query: Queries | dict[str, Queries]) -> list[str]:
        """The query as a list of strings: what the KEEP policy returns.

        Args:
            query: The query as transform let it through (the caller's own object): a string, a list of
                strings, or a dictionary of prompt variables.
        """
    @staticmethod
    def _normalize_lm_output(lm_output: LMOutput) -> Queries | dict[str, Any]:
        """The structured output (a model as a dictionary), else the texts when there are several, else the text.

        Args:
            lm_output: What the model component's `_invoke_lm` returned.
        """
    @staticmethod
    def json_extractor(key: str) -> Callable[[dict[str, Any]], Queries]:
        """An extractor that takes the value under `key` from a structured output.

        Args:
            key: The key read from the structured output's dictionary; the extractor raises KeyError naming
                it when the output lacks it.

        Returns:
            A new function of one argument, `result`, returning `result[key]` unchanged.
        """
    @staticmethod
    def _default_extract_func(result: Queries | dict[str, Queries]) -> Queries:
        """A string or list as it is, a dictionary flattened to its strings.

        Args:
            result: A normalised model output.
        """
