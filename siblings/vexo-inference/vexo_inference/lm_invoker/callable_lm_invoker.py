"""Local language-model invokers: one driven by a Python callable, one that echoes."""

from __future__ import annotations

import inspect
from collections.abc import Callable
from typing import Any

from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.schema.message import Message, MessageRole

__all__ = ["CallableLMInvoker", "EchoLMInvoker"]


class CallableLMInvoker(BaseLMInvoker):
    """Answers with ``responder(messages)`` (a function or a coroutine function).

    The responder may also take ``hyperparameters`` as a second argument. Every
    call's messages are kept in ``calls``, so a test can see each prompt sent.
    """

    def __init__(self, responder: Callable[..., Any], model_id: str = "callable", **kwargs: Any) -> None:
        if not callable(responder):
            raise TypeError(f"responder must be callable, got {type(responder).__name__}.")
        super().__init__(model_id=model_id, **kwargs)
        self.responder = responder
        try:
            parameters = inspect.signature(responder).parameters
            self._takes_hyperparameters = len(parameters) >= 2 or any(
                p.kind is inspect.Parameter.VAR_POSITIONAL for p in parameters.values()
            )
        except (TypeError, ValueError):
            self._takes_hyperparameters = False
        self.calls: list[list[Message]] = []

    async def _invoke(self, messages: list[Message], hyperparameters: dict[str, Any]) -> Any:
        self.calls.append(list(messages))
        if self._takes_hyperparameters:
            result = self.responder(messages, hyperparameters)
        else:
            result = self.responder(messages)
        if inspect.isawaitable(result):
            result = await result
        return result


class EchoLMInvoker(BaseLMInvoker):
    """Answers with the text of the last user message."""

    def __init__(self, model_id: str = "local/echo", **kwargs: Any) -> None:
        super().__init__(model_id=model_id, **kwargs)

    async def _invoke(self, messages: list[Message], hyperparameters: dict[str, Any]) -> Any:
        for message in reversed(messages):
            if message.role == MessageRole.USER:
                return message.text
        return ""
