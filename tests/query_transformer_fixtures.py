"""Helpers shared by the query-transformer tests: scripted models and
transformers that record what they hand to the model component."""

from __future__ import annotations

import asyncio

from vexo_inference.lm_invoker import CallableLMInvoker, ScriptedLMInvoker
from vexo_inference.request_processor import LMRequestProcessor

__all__ = ["CallableLMInvoker", "ScriptedLMInvoker", "answer", "processor", "recording", "run", "within"]


def run(coro):
    return asyncio.run(coro)


def within(coro, seconds: float = 2.0):
    """Run ``coro`` with a time limit, so a test that expects calls to run
    together fails instead of hanging when they do not."""

    async def main():
        return await asyncio.wait_for(coro, seconds)

    return asyncio.run(main())


def answer(value):
    """An invoker that answers every call with ``value``."""
    return CallableLMInvoker(lambda messages: value)


def processor(invoker=None, fallback_lms=None):
    """A legacy request processor around ``invoker``."""
    return LMRequestProcessor(lm_invoker=invoker or answer("from processor"), fallback_lms=fallback_lms)


_recording_classes: dict[type, type] = {}


def recording(cls):
    """A subclass of ``cls`` whose instances keep, in ``sent``, the keyword
    arguments of every ``_invoke_lm`` call (the hook is looked up on the
    instance, so the transformer's own calls come through here)."""
    if cls not in _recording_classes:

        class Recording(cls):
            async def _invoke_lm(self, **kwargs):
                self.__dict__.setdefault("sent", []).append(kwargs)
                return await super()._invoke_lm(**kwargs)

        Recording.__qualname__ = Recording.__name__ = f"Recording{cls.__name__}"
        _recording_classes[cls] = Recording
    return _recording_classes[cls]
