"""A local language model that answers from a script: one reply per call, in order."""

from __future__ import annotations

import inspect
from collections import deque
from collections.abc import Iterable
from typing import Any

from vexo_inference.exceptions.exceptions import InvokerRuntimeError
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.schema.message import Message

__all__ = ["ScriptedLMInvoker"]


class ScriptedLMInvoker(BaseLMInvoker):
    """Answers each call with the next reply of ``replies``.

    A reply is what a model produces (text, a list of texts, a mapping, a model
    or an ``LMOutput``); an exception instance is raised instead; a callable is
    called with the messages (a coroutine function is awaited) and its result
    is the reply. When the script runs out the call raises
    ``InvokerRuntimeError``. Every call's messages are kept in ``calls``, and
    ``remaining`` tells how many replies are left.
    """

    def __init__(self, replies: Iterable[Any], model_id: str = "local/scripted", **kwargs: Any) -> None:
        if isinstance(replies, (str, bytes)) or not isinstance(replies, Iterable):
            raise TypeError("replies must be a collection of replies (a string is one reply: wrap it in a list).")
        super().__init__(model_id=model_id, **kwargs)
        self._replies: deque[Any] = deque(replies)
        self.calls: list[list[Message]] = []

    @property
    def remaining(self) -> int:
        return len(self._replies)

    async def _invoke(self, messages: list[Message], hyperparameters: dict[str, Any]) -> Any:
        self.calls.append(list(messages))
        if not self._replies:
            raise InvokerRuntimeError(
                f"The scripted model has no reply left after {len(self.calls) - 1} calls. Add replies and retry.",
                class_name=type(self).__name__,
            )
        reply = self._replies.popleft()
        if isinstance(reply, BaseException):
            raise reply
        if callable(reply) and not isinstance(reply, type):
            reply = reply(messages)
            if inspect.isawaitable(reply):
                reply = await reply
        return reply
