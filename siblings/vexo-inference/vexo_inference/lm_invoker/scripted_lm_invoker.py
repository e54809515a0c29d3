"""A local language model that answers from a script, for tests and offline examples."""

from __future__ import annotations

import asyncio
import inspect
from collections import deque
from collections.abc import Iterable, Mapping
from typing import Any

from vexo_inference.exceptions.exceptions import InvokerRuntimeError
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.schema.message import Message, MessageRole

__all__ = ["ScriptedLMInvoker"]


def _last_user_text(messages: list[Message]) -> str:
    for message in reversed(messages):
        if message.role == MessageRole.USER:
            return message.text
    return ""


class _Round:
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.met = asyncio.Event()
        self.started = 0


class ScriptedLMInvoker(BaseLMInvoker):
    """Answers each call from ``replies``.

    ``replies`` is either a collection of replies, one per call in the order the
    calls start, or a mapping from the text of the last user message to its
    reply (used as often as that prompt comes). A reply is what a model
    produces (text, a list of texts, a mapping, a model or an ``LMOutput``); an
    exception (instance or class) is raised instead; a callable is called with
    the messages (a coroutine function is awaited) and its result is the reply.
    A call with no reply left, or a prompt the mapping lacks, raises
    ``InvokerRuntimeError``.

    ``delay``: seconds each call waits (``asyncio.sleep``) before it answers.
    ``rendezvous``: when above 0, calls meet in rounds of that many: each call
    waits until its round is complete, which proves that they run together
    (calls made one after another would wait for ever, so put a timeout around
    such a test).

    Kept for inspection: ``calls`` (the messages of every call, in the order the
    calls started), ``remaining`` (replies left in a collection) and
    ``max_concurrent`` (the most calls in progress at one time).
    """

    def __init__(
        self,
        replies: Iterable[Any] | Mapping[str, Any],
        model_id: str = "local/scripted",
        *,
        delay: float = 0.0,
        rendezvous: int = 0,
        **kwargs: Any,
    ) -> None:
        if isinstance(replies, (str, bytes)) or not isinstance(replies, (Iterable, Mapping)):
            raise TypeError("replies must be a collection of replies or a mapping (a string is one reply: wrap it in a list).")
        if isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0:
            raise ValueError(f"delay must be a non-negative number of seconds, got {delay!r}.")
        if isinstance(rendezvous, bool) or not isinstance(rendezvous, int) or rendezvous < 0:
            raise ValueError(f"rendezvous must be a non-negative integer, got {rendezvous!r}.")
        super().__init__(model_id=model_id, **kwargs)
        self._by_prompt: Mapping[str, Any] | None = replies if isinstance(replies, Mapping) else None
        self._replies: deque[Any] = deque() if self._by_prompt is not None else deque(replies)
        self.delay = float(delay)
        self.rendezvous = rendezvous
        self.calls: list[list[Message]] = []
        self.max_concurrent = 0
        self._active = 0
        self._round: _Round | None = None

    @property
    def remaining(self) -> int:
        return len(self._by_prompt) if self._by_prompt is not None else len(self._replies)

    def _next_reply(self, messages: list[Message]) -> Any:
        if self._by_prompt is not None:
            prompt = _last_user_text(messages)
            if prompt not in self._by_prompt:
                raise InvokerRuntimeError(
                    f"The scripted model has no reply for the prompt {prompt!r}. Add it to the script and retry.",
                    class_name=type(self).__name__,
                )
            return self._by_prompt[prompt]
        if not self._replies:
            raise InvokerRuntimeError(
                f"The scripted model has no reply left after {len(self.calls) - 1} calls. Add replies and retry.",
                class_name=type(self).__name__,
            )
        return self._replies.popleft()

    async def _meet(self) -> None:
        # Calls meet in rounds of `rendezvous`: the round's last call releases them all.
        loop = asyncio.get_running_loop()
        current = self._round
        if current is None or current.loop is not loop or current.met.is_set():
            current = self._round = _Round(loop)
        current.started += 1
        if current.started >= self.rendezvous:
            current.met.set()
        await current.met.wait()

    async def _invoke(self, messages: list[Message], hyperparameters: dict[str, Any]) -> Any:
        self.calls.append(list(messages))
        self._active += 1
        self.max_concurrent = max(self.max_concurrent, self._active)
        try:
            reply = self._next_reply(messages)
            if self.rendezvous:
                await self._meet()
            if self.delay:
                await asyncio.sleep(self.delay)
            if isinstance(reply, BaseException) or (isinstance(reply, type) and issubclass(reply, BaseException)):
                raise reply
            if callable(reply) and not isinstance(reply, type):
                reply = reply(messages)
                if inspect.isawaitable(reply):
                    reply = await reply
            return reply
        finally:
            self._active -= 1
