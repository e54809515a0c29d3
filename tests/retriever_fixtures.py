"""Stores and helpers shared by the retriever tests.

``InMemoryDataStore`` serves wherever real ranking matters. ``ScriptedStore``
serves where a test needs to see the exact keyword arguments of a search call
in the order they arrived, or needs a store that answers with chosen objects,
raises, or finishes its searches in an order the test decides.
"""

from __future__ import annotations

import inspect
import math
from collections.abc import Callable
from decimal import Decimal
from fractions import Fraction
from typing import Any, NamedTuple

import numpy as np

from vexo_core.schema import Chunk
from vexo_datastore.data_store.base import (
    BaseDataStore,
    CapabilityType,
    FulltextCapability,
    HybridCapability,
    VectorCapability,
)
from vexo_datastore.data_store.in_memory import InMemoryDataStore
from vexo_inference.em_invoker import HashingEMInvoker

# A small corpus with distinct vocabulary per topic, so that searches rank for real.
CORPUS = [
    ("cat1", "cats purr and sleep on warm windows", "pets"),
    ("cat2", "a cat chases mice around the barn", "pets"),
    ("dog1", "dogs bark at the mail carrier every morning", "pets"),
    ("sea1", "whales sing songs deep in the ocean", "sea"),
    ("sea2", "coral reefs shelter small ocean fish", "sea"),
    ("sky1", "stars shine over the quiet desert night", "sky"),
    ("sky2", "the moon pulls the ocean tides", "sky"),
    ("food1", "fresh bread bakes in a stone oven", "food"),
]


def corpus_chunks() -> list[Chunk]:
    return [Chunk(id=id, content=text, metadata={"topic": topic}) for id, text, topic in CORPUS]


def memory_store(chunks=None, *, multimodal=False, capabilities=None) -> InMemoryDataStore:
    """A real in-memory store over ``chunks`` (the corpus by default) with a hashing embedder."""
    invoker = HashingEMInvoker(supported_attachments={"image"} if multimodal else None)
    return InMemoryDataStore(
        corpus_chunks() if chunks is None else chunks, em_invoker=invoker, capabilities=capabilities
    )


# Pairs of fusion weights of every number type the weight checks take, each
# taken as floats: NumPy alone would sum two float32 or float16 weights to inf,
# and a float with a float16 in float16.
WEIGHTS_OF_EVERY_TYPE = {
    "float32-sum-overflows": [np.float32(3e38)] * 2,
    "float16-sum-overflows": [np.float16(40000)] * 2,
    "float-with-float16": [1e308, np.float16(0.5)],
    "float32-with-float": [np.float32(3e38), 1.0],
    "float32": [np.float32(0.1), np.float32(0.3)],
    "float16-with-float32": [np.float16(0.25), np.float32(0.5)],
    "float32-summing-to-one": [np.float32(0.25), np.float32(0.75)],
    "float64-sum-overflows": [np.float64(1e308)] * 2,
    "longdouble": [np.longdouble(1), np.longdouble(3)],
    "longdouble-past-float-sum": [np.longdouble(1e308)] * 2,
    "numpy-ints": [np.int64(1), np.int32(3)],
    "ints": [1, 3],
    "bools": [True, True],
    "fractions": [Fraction(1), Fraction(2)],
    "decimals": [Decimal(1), Decimal(3)],
    "float-sum-overflows": [1.2e308, 0.6e308],
}

# Weights that are NaN or infinite, as they are or once read as floats.
NON_FINITE_WEIGHTS = {
    "nan": [math.nan, 1.0],
    "inf": [1.0, math.inf],
    "float32-nan": [np.float32("nan"), 1],
    "float16-inf": [np.float16("inf"), 1],
    "float64-inf": [np.float64("inf"), 0.5],
    "longdouble-nan": [np.longdouble("nan"), 1],
    "decimal-infinity": [Decimal("Infinity"), 1],
    "longdouble-beyond-float": [np.longdouble("1e400"), 1],
    "decimal-beyond-float": [Decimal("1e400"), 1],
}


def scored(*scores, prefix="c", metadata=None) -> list[Chunk]:
    """Chunks ``c0``, ``c1``, ... with the given scores (None allowed)."""
    return [
        Chunk(id=f"{prefix}{i}", content=f"content {prefix}{i}", metadata=dict(metadata or {}), score=s)
        for i, s in enumerate(scores)
    ]


def ids(chunks) -> list[str]:
    return [c.id for c in chunks]


class Call(NamedTuple):
    capability: str
    method: str
    kwargs: dict[str, Any]


ABSENT = object()  # em_invoker marker: the vector handle has no such attribute at all


class _Handle:
    def __init__(self, store: "ScriptedStore", capability: str) -> None:
        self._store = store
        self._capability = capability


class _Vector(_Handle, VectorCapability):
    @property
    def em_invoker(self):  # type: ignore[override]
        if self._store.em_invoker is ABSENT:
            raise AttributeError("em_invoker")
        return self._store.em_invoker

    async def retrieve(self, **kwargs):  # type: ignore[override]
        return await self._store._answer(self._capability, "retrieve", kwargs)

    async def retrieve_by_vector(self, **kwargs):  # type: ignore[override]
        return await self._store._answer(self._capability, "retrieve_by_vector", kwargs)


class _Fulltext(_Handle, FulltextCapability):
    async def retrieve(self, **kwargs):  # type: ignore[override]
        return await self._store._answer(self._capability, "retrieve", kwargs)


class _Hybrid(_Handle, HybridCapability):
    async def retrieve(self, **kwargs):  # type: ignore[override]
        return await self._store._answer(self._capability, "retrieve", kwargs)


_HANDLES = {"vector": _Vector, "fulltext": _Fulltext, "hybrid": _Hybrid}


class ScriptedStore(BaseDataStore):
    """A data store whose searches answer from ``answer(call)``.

    ``answer`` gets the :class:`Call` (capability, method, keyword arguments as
    received, in their order) and returns the result, or an awaitable of it;
    it may raise. A list given in its place is returned as it is, the same
    object on every call. Every call is kept in ``calls``.
    """

    def __init__(
        self,
        answer: Callable[[Call], Any] | list | None = None,
        capabilities=("vector", "fulltext", "hybrid"),
        em_invoker: Any = None,
    ) -> None:
        super().__init__()
        self.calls: list[Call] = []
        if answer is None:
            answer = []
        self.answer = answer
        self.em_invoker = em_invoker
        for name in capabilities:
            self.register_capability(CapabilityType(name), _HANDLES[name](self, name))

    async def _answer(self, capability: str, method: str, kwargs: dict[str, Any]) -> Any:
        call = Call(capability, method, dict(kwargs))
        self.calls.append(call)
        if not callable(self.answer):
            return self.answer
        result = self.answer(call)
        if inspect.isawaitable(result):
            result = await result
        return result

    def searched(self, capability: str | None = None) -> list[Call]:
        return [c for c in self.calls if capability is None or c.capability == capability]


class FakeInvoker:
    """An embedding invoker that records its inputs and embeds by a fixed rule."""

    def __init__(self, supported=("image",), log=None) -> None:
        self._supported_attachments = set(supported)
        self.inputs: list[Any] = []
        self.log = log

    async def invoke(self, content):
        self.inputs.append(content)
        if self.log is not None:
            self.log.append("invoke")
        return [float(len(repr(content))), 1.0]
