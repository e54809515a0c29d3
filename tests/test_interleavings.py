"""Calls interfered with, or dropped, by their host while they are suspended.

Each case suspends a call at a known await, then does there what host code may
do: act on an awaitable it can reach (through the task's coroutine and
`cr_await`) and let the call go on, or drop the call and collect it. The call
must end as the same code written as a Python coroutine ends, with the
interpreter intact.
"""

from __future__ import annotations

import asyncio
import gc
import warnings
import weakref

import pytest
import vexo_testing as t
from retriever_fixtures import corpus_chunks
from vexo_datastore.data_store import InMemoryDataStore
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.lm_invoker import CallableLMInvoker
from vexo_inference.schema.lm_output import LMOutput

from vexo_retrieval.query_transformer import OneToManyQueryTransformer
from vexo_retrieval.reranker import SimilarityReranker
from vexo_retrieval.retriever import EnsembleRetriever, FulltextRetriever, VectorRetriever


def innermost(coro):
    """The object at the bottom of a coroutine's chain of awaits."""
    while (inner := getattr(coro, "cr_await", None)) is not None:
        coro = inner
    return coro


async def outcome(awaitable):
    try:
        return "returned", await awaitable
    except Exception as error:
        return "raised", type(error)


async def close_awaited_future_iterator(make):
    """Starts make(gate) as a task, closes the future iterator at the bottom of
    its awaits once it waits there, opens the gate and gives how the task ends."""
    gate = asyncio.Event()
    coro = make(gate)
    task = asyncio.ensure_future(coro)
    for _ in range(100):
        await asyncio.sleep(0)
        if type(bottom := innermost(coro)).__name__ == "FutureIter":
            break
    else:
        pytest.fail("the call never waited on a future")
    bottom.close()
    gate.set()
    return await outcome(task)


async def waited(gate, value):
    await gate.wait()
    return value


class GatedEmbedder(HashingEMInvoker):
    gate: asyncio.Event

    async def invoke(self, content):
        await self.gate.wait()
        return await super().invoke(content)


def gated_ensemble(gate):
    embedder = GatedEmbedder()
    embedder.gate = gate
    store = InMemoryDataStore(corpus_chunks(), em_invoker=embedder)
    return EnsembleRetriever([VectorRetriever(store), FulltextRetriever(store)]).retrieve("ocean tides", top_k=3)


def gated_expansion(gate):
    async def expand(messages):
        await gate.wait()
        return LMOutput(texts=["a", "b"])

    return OneToManyQueryTransformer(lm_invoker=CallableLMInvoker(expand)).transform("q")


async def python_await_one(awaitable):
    return await awaitable


# A closed future iterator stops with neither a value nor an error: the host's
# await takes that as a plain end with None.
CLOSED_FUTURE_ITERATOR = [
    pytest.param(lambda gate: python_await_one(asyncio.ensure_future(waited(gate, 1))), ("returned", None), id="python"),
    pytest.param(lambda gate: t.await_one(asyncio.ensure_future(waited(gate, 1))), ("returned", None), id="toolkit-frame"),
    # The gather's result is then None, which the transformer cannot iterate.
    pytest.param(gated_expansion, ("raised", TypeError), id="one-to-many-transformer"),
    # The ensemble's policy turns a failed retrieval into an empty result.
    pytest.param(gated_ensemble, ("returned", []), id="ensemble-retriever"),
]


@pytest.mark.parametrize("make, expected", CLOSED_FUTURE_ITERATOR)
def test_a_closed_future_iterator_ends_the_await_as_the_host_ends_it(make, expected):
    assert asyncio.run(close_awaited_future_iterator(make)) == expected


# ---------------------------------------------------------------------------
# A call dropped by its host while it waits on a future that nothing else
# holds is garbage with its task; collecting it closes it, and what it held
# (a lock taken with async with) is let go, as for a Python coroutine.


class Forever(HashingEMInvoker):
    async def invoke(self, content):
        await asyncio.get_running_loop().create_future()


def held_by_async_with():
    lock = asyncio.Lock()
    return t.async_with(lock, lambda _: asyncio.get_running_loop().create_future()), lock


def held_by_similarity_reranker():
    reranker = SimilarityReranker(Forever())
    return reranker.rerank(corpus_chunks(), "ocean"), reranker._query_lock


@pytest.mark.parametrize("make", [held_by_async_with, held_by_similarity_reranker], ids=["toolkit-async-with", "similarity-reranker"])
def test_an_abandoned_call_is_collected_and_lets_go_of_its_lock(make):
    async def main():
        call, lock = make()
        task = asyncio.ensure_future(call)
        for _ in range(10):
            await asyncio.sleep(0)
        assert lock.locked() and not task.done()
        gone = weakref.ref(task)
        del task, call
        gc.collect()
        return gone() is None, lock.locked()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert asyncio.run(main()) == (True, False)
