"""Composite components under concurrency, cancellation and the host's loop variants.

Each component here runs over real parts (the in-memory store with a hashing
embedder, SQLite, a local model) whose hooks suspend at every await, so a call
crosses many suspension points. The sweeps cancel a call after each turn of the
event loop in turn (the tasks it started advance a step each turn) and check
what a Python coroutine guarantees: the cancellation reaches the caller,
nothing is left running, and the instance answers the next call as before.
The other cases run many calls on one instance at once, under the eager task
factory, and from several threads each with its own event loop.
"""

from __future__ import annotations

import asyncio
import re
import threading

import pytest
from retriever_fixtures import corpus_chunks
from sql_fixtures import teas
from vexo_core.schema import Chunk
from vexo_datastore.data_store import InMemoryDataStore
from vexo_datastore.data_store.sql import SQLiteDataStore
from vexo_inference import LMRequestProcessor
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.lm_invoker import CallableLMInvoker
from vexo_inference.schema.lm_output import LMOutput
from vexo_retrieval.query_transformer import OneToManyQueryTransformer
from vexo_retrieval.reranker import SimilarityReranker
from vexo_retrieval.retriever import (
    EnsembleRetriever,
    FulltextRetriever,
    HierarchicalRetriever,
    HybridRetriever,
    PIIAwareRetriever,
    VectorRetriever,
)
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vexo_retrieval.retriever.hierarchical_retriever import HierarchicalRetrieverConfig, LevelConfig
from vexo_retrieval.retriever.pii_resolver import AnonymizationResult
from vexo_retrieval.retriever.pii_resolver.base import BasePIIResolver


async def pause(times: int = 3) -> None:
    for _ in range(times):
        await asyncio.sleep(0)


class YieldingEmbedder(HashingEMInvoker):
    async def invoke(self, content):
        await pause()
        return await super().invoke(content)


def store(chunks=None) -> InMemoryDataStore:
    return InMemoryDataStore(corpus_chunks() if chunks is None else chunks, em_invoker=YieldingEmbedder())


class UpperCasing(BasePIIResolver):
    """A host resolver that suspends before each answer."""

    async def process_query(self, query, pii_map, is_masked=False):
        await pause()
        return AnonymizationResult(query, list(pii_map))

    async def deanonymize_chunk(self, chunk):
        await pause()
        return chunk.model_copy(update={"content": chunk.content.upper()})


class YieldingSQLite(SQLiteDataStore):
    async def query(self, *args, **kwargs):
        await pause()
        return await super().query(*args, **kwargs)


async def expand(messages):
    await pause()
    text = messages[-1].text
    return LMOutput(texts=[text.upper(), text[::-1]])


async def correct(messages):
    await pause()
    (limit,) = re.findall(r"LIMIT (\d+)", str(messages))[-1:]
    return f"```sql\nSELECT name FROM teas ORDER BY price LIMIT {limit}\n```"


def ids(result):
    if isinstance(result, (list, tuple)):
        return [ids(item) for item in result]
    if isinstance(result, Chunk):
        return (result.id, result.content, result.score)
    if hasattr(result, "to_dict"):
        return result.to_dict("records")
    return result


def make_components():
    """name -> (call(input) -> coroutine, inputs)."""
    shared = store()
    retrievers = [VectorRetriever(shared), FulltextRetriever(shared), HybridRetriever(shared)]
    ensemble = EnsembleRetriever(retrievers)
    topics = ["ocean tides whales", "cats purr dog", "bread oven stars"]
    docs = store([Chunk(id=f"d{i}", content=text) for i, text in enumerate(topics)])
    parts = store(
        [Chunk(id=f"d{i}p{j}", content=f"{text} part {j}", metadata={"doc": f"d{i}"}) for i, text in enumerate(topics) for j in range(3)]
    )
    hierarchy = HierarchicalRetriever(
        HierarchicalRetrieverConfig(
            levels=[
                LevelConfig(name="doc", retriever=VectorRetriever(docs), top_k=2, filter_key="doc"),
                LevelConfig(name="part", retriever=HybridRetriever(parts), top_k=4, filter_key="doc"),
            ]
        )
    )
    people = [
        Chunk(id=c.id, content=c.content, metadata={**c.metadata, "people": ["Ann"] if i % 2 else []})
        for i, c in enumerate(corpus_chunks())
    ]
    pii = PIIAwareRetriever(store(people), UpperCasing(), metadata_entities_field="metadata.people")
    reranker = SimilarityReranker(YieldingEmbedder())
    transformer = OneToManyQueryTransformer(lm_invoker=CallableLMInvoker(expand))
    sql = BasicSQLRetriever(YieldingSQLite(tables={"teas": teas()}), LMRequestProcessor(CallableLMInvoker(correct)), max_retries=2)
    queries = ["ocean tides", "cats purr", "bread oven", "stars desert"]
    return {
        "ensemble": (lambda q: ensemble.retrieve(q, top_k=4), [*queries, ["whales", "coral fish"]]),
        "hierarchical": (lambda q: hierarchy.retrieve(q), queries),
        "pii-aware": (lambda q: pii.retrieve(q, pii_map={"Ann": "<P1>"}, top_k=4), queries),
        "similarity-reranker": (lambda q: reranker.rerank(corpus_chunks(), q), queries),
        "one-to-many-transformer": (lambda q: transformer.transform(q), [*queries, queries[:2]]),
        "sql-with-corrections": (
            lambda q: sql.retrieve(q, return_query=True),
            [f"SELECT nam FROM teas ORDER BY price LIMIT {n}" for n in (1, 2)] + ["SELECT name FROM teas LIMIT 3"],
        ),
    }


COMPONENTS = ["ensemble", "hierarchical", "pii-aware", "similarity-reranker", "one-to-many-transformer", "sql-with-corrections"]


def eager_loop():
    loop = asyncio.new_event_loop()
    loop.set_task_factory(asyncio.eager_task_factory)
    return loop


async def interrupt_after(make, k, how):
    """Starts make() as a task and interrupts it after k turns of the event
    loop (every task it started has taken up to k steps by then): 'done' when
    it finished first, else what the interruption gave the caller."""
    deadline = asyncio.timeout(None)

    async def body():
        async with deadline:
            return await make()

    task = asyncio.create_task(body())
    for _ in range(k):
        if task.done():
            break
        await asyncio.sleep(0)
    if task.done():
        task.result()
        return "done"
    if how == "cancel":
        task.cancel()
    else:
        deadline.reschedule(asyncio.get_running_loop().time())
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"
    except TimeoutError:
        return "timed out"
    return "done" if how == "timeout" and not deadline.expired() else "returned after the interruption"


@pytest.fixture(scope="module")
def components():
    made = make_components()
    assert list(made) == COMPONENTS
    return made


@pytest.mark.parametrize("loop_factory", [None, eager_loop], ids=["default-tasks", "eager-tasks"])
@pytest.mark.parametrize("how", ["cancel", "timeout"])
@pytest.mark.parametrize("name", COMPONENTS)
def test_interrupted_at_every_suspension_then_used_again(components, name, how, loop_factory):
    call, inputs = components[name]
    wanted = "cancelled" if how == "cancel" else "timed out"
    interrupted = 0
    for query in inputs:
        expected = ids(asyncio.run(call(query)))
        for k in range(1, 500):

            async def attempt():
                got = await interrupt_after(lambda: call(query), k, how)
                for _ in range(10):
                    await asyncio.sleep(0)
                current = asyncio.current_task()
                left = [t for t in asyncio.all_tasks() if t is not current and not t.done()]
                return got, left, ids(await call(query))

            got, left, again = asyncio.run(attempt(), loop_factory=loop_factory)
            if got == "done":
                break
            assert got == wanted, (query, k, got)
            assert left == [], (query, k, left)
            assert again == expected, (query, k)
            interrupted += 1
        else:
            pytest.fail(f"{query!r} never finished")
    assert interrupted >= len(inputs)  # every call was interrupted at least once


@pytest.mark.parametrize("loop_factory", [None, eager_loop], ids=["default-tasks", "eager-tasks"])
@pytest.mark.parametrize("name", COMPONENTS)
def test_many_calls_at_once_on_one_instance_each_get_their_own_answer(components, name, loop_factory):
    call, inputs = components[name]
    expected = {repr(q): ids(asyncio.run(call(q))) for q in inputs}
    order = [inputs[(i * 7) % len(inputs)] for i in range(60)]

    async def together():
        return await asyncio.gather(*(call(q) for q in order))

    results = asyncio.run(together(), loop_factory=loop_factory)
    assert [ids(r) for r in results] == [expected[repr(q)] for q in order]


def test_threads_with_their_own_loops_share_instances(components):
    names = ["ensemble", "hierarchical", "pii-aware", "one-to-many-transformer"]
    expected = {(n, repr(q)): ids(asyncio.run(components[n][0](q))) for n in names for q in components[n][1]}
    wrong = []

    def worker(offset):
        async def main():
            jobs = [(n, q) for n in names for q in components[n][1]]
            jobs = jobs[offset:] + jobs[:offset]
            results = await asyncio.gather(*(components[n][0](q) for n, q in jobs))
            wrong.extend((n, q) for (n, q), r in zip(jobs, results) if ids(r) != expected[(n, repr(q))])

        for _ in range(3):
            asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_coroutines_made_on_other_threads_run_on_one_loop_thread(components):
    """The host's run_coroutine_threadsafe: each call is made on a worker thread
    and run by the loop's own thread; some are cancelled through their future
    as soon as they are handed over."""
    names = ["ensemble", "hierarchical", "pii-aware", "one-to-many-transformer", "sql-with-corrections"]
    jobs = [(n, q) for n in names for q in components[n][1]]
    expected = {(n, repr(q)): ids(asyncio.run(components[n][0](q))) for n, q in jobs}
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    outcomes = []

    def worker(offset):
        futures = []
        for i, (n, q) in enumerate(jobs[offset:] + jobs[:offset]):
            future = asyncio.run_coroutine_threadsafe(components[n][0](q), loop)
            futures.append((n, q, future, i % 3 == 0 and future.cancel()))
        for n, q, future, cancelled in futures:
            if cancelled:
                outcomes.append(future.cancelled())
            else:
                outcomes.append(ids(future.result(timeout=60)) == expected[(n, repr(q))])

    try:
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        async def pending():
            await asyncio.sleep(0)
            current = asyncio.current_task()
            return [t for t in asyncio.all_tasks() if t is not current and not t.done()]

        left = asyncio.run_coroutine_threadsafe(pending(), loop).result(timeout=60)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join()
        loop.close()
    assert outcomes == [True] * (4 * len(jobs))
    assert left == []
