"""A language-model invoker that answers from a script, for tests and offline examples."""

from __future__ import annotations

import asyncio
from collections.abc import Mapping, Sequence
from typing import Any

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
    """Answers each call from ``script``.

    ``script`` is either a sequence of answers, given in the order the calls
    start, or a mapping from the text of the last user message to its answer.
    An answer is anything a model may produce (a text, a list of texts, a
    mapping, a model instance, an ``LMOutput``) or an exception (instance or
    class), which that call raises. A call with no scripted answer raises
    ``LookupError``.

    ``delay``: seconds each call waits (``asyncio.sleep``) before it answers.
    ``rendezvous``: when above 0, calls meet in rounds of that many: each call
    waits until its round is complete, which proves that they run together
    (calls made one after another would wait for ever, so put a timeout around
    such a test).

    Kept for inspection: ``calls`` (the messages of every call, in the order
    the calls started) and ``max_concurrent`` (the most calls in progress at
    one time).
    """

    def __init__(
        self,
        script: Sequence[Any] | Mapping[str, Any],
        *,
        delay: float = 0.0,
        rendezvous: int = 0,
        model_id: str = "local/scripted",
        **kwargs: Any,
    ) -> None:
        if isinstance(script, (str, bytes)) or not isinstance(script, (Sequence, Mapping)):
            raise TypeError(f"script must be a sequence of answers or a mapping, got {type(script).__name__}.")
        if isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0:
            raise ValueError(f"delay must be a non-negative number of seconds, got {delay!r}.")
        if isinstance(rendezvous, bool) or not isinstance(rendezvous, int) or rendezvous < 0:
            raise ValueError(f"rendezvous must be a non-negative integer, got {rendezvous!r}.")
        super().__init__(model_id=model_id, **kwargs)
        self.script = script
        self.delay = float(delay)
        self.rendezvous = rendezvous
        self.calls: list[list[Message]] = []
        self.max_concurrent = 0
        self._active = 0
        self._round: _Round | None = None

    def _answer_for(self, index: int, messages: list[Message]) -> Any:
        if isinstance(self.script, Mapping):
            key = _last_user_text(messages)
            if key not in self.script:
                raise LookupError(f"No scripted answer for the prompt {key!r}.")
            return self.script[key]
        if index >= len(self.script):
            raise LookupError(f"The script has {len(self.script)} answers; call {index + 1} has none.")
        return self.script[index]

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
        index = len(self.calls)
        self.calls.append(list(messages))
        self._active += 1
        self.max_concurrent = max(self.max_concurrent, self._active)
        try:
            if self.rendezvous:
                await self._meet()
            if self.delay:
                await asyncio.sleep(self.delay)
            answer = self._answer_for(index, messages)
        finally:
            self._active -= 1
        if isinstance(answer, BaseException) or (isinstance(answer, type) and issubclass(answer, BaseException)):
            raise answer
        return answer
