"""Decisions-model invokers: answer named questions about a request state."""

from __future__ import annotations

import asyncio
import inspect
from abc import ABC, abstractmethod
from collections.abc import Callable, Mapping
from typing import Any

from vexo_inference.schema.dm import DMAnswer, DMQuestion, DMResponse
from vexo_inference.schema.type_alias import DMContent

__all__ = ["BaseDMInvoker", "CallableDMInvoker"]


def _to_response(result: Any) -> DMResponse:
    if isinstance(result, DMResponse):
        return result
    if isinstance(result, Mapping):
        answers: dict[str, DMAnswer] = {}
        for name, answer in result.items():
            if not isinstance(answer, DMAnswer):
                raise TypeError(f"The answer to {name!r} must be a DMAnswer, got {type(answer).__name__}.")
            answers[name] = answer
        return DMResponse(answers=answers)
    raise TypeError(f"A decisions model must return a DMResponse or a mapping of answers, got {type(result).__name__}.")


class BaseDMInvoker(ABC):
    """``await invoke(state, questions, hyperparameters)`` returns a ``DMResponse``."""

    def __init__(self, model_id: str = "") -> None:
        if not isinstance(model_id, str):
            raise TypeError(f"model_id must be a string, got {type(model_id).__name__}.")
        self.model_id = model_id

    async def invoke(
        self,
        state: DMContent,
        questions: Mapping[str, DMQuestion],
        hyperparameters: dict[str, Any] | None = None,
    ) -> DMResponse:
        if not isinstance(state, Mapping):
            raise TypeError(f"state must be a mapping, got {type(state).__name__}.")
        if not isinstance(questions, Mapping) or not all(
            isinstance(name, str) and isinstance(q, DMQuestion) for name, q in questions.items()
        ):
            raise TypeError("questions must be a mapping from names to DMQuestion records.")
        await asyncio.sleep(0)  # a model answers later: the loop gets a turn
        return _to_response(await self._invoke(state, questions, dict(hyperparameters or {})))

    @abstractmethod
    async def _invoke(
        self, state: DMContent, questions: Mapping[str, DMQuestion], hyperparameters: dict[str, Any]
    ) -> DMResponse | Mapping[str, DMAnswer]:
        """Answer the questions."""


class CallableDMInvoker(BaseDMInvoker):
    """Answers with ``responder(state, questions, hyperparameters)`` (plain or coroutine function)."""

    def __init__(self, responder: Callable[..., Any], model_id: str = "callable") -> None:
        if not callable(responder):
            raise TypeError(f"responder must be callable, got {type(responder).__name__}.")
        super().__init__(model_id=model_id)
        self.responder = responder
        self.calls: list[tuple[DMContent, dict[str, DMQuestion], dict[str, Any]]] = []

    async def _invoke(
        self, state: DMContent, questions: Mapping[str, DMQuestion], hyperparameters: dict[str, Any]
    ) -> Any:
        self.calls.append((state, dict(questions), hyperparameters))
        result = self.responder(state, questions, hyperparameters)
        if inspect.isawaitable(result):
            result = await result
        return result
