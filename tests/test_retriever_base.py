"""The retriever base (one query or a batch) and the data-store chunk retriever.

The hooks are implemented here in Python, as a host application would, so the
dispatch is observed from the outside: which hook ran, with which keyword
arguments, and in which order the coroutines were created and finished.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import math
import types
import typing
from types import SimpleNamespace

import pytest

from conftest import untyped
from pydantic import ValidationError

from retriever_fixtures import ScriptedStore, ids, memory_store, scored
from vexo_core.schema import Chunk, Component
from vexo_core.schema.component import is_main
from vexo_datastore.core.filters import eq
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store.base import BaseDataStore
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalTypeError
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vexo_retrieval.retriever.retriever import BaseRetriever, QueryType, T

INVALID_STORE = "The data store is invalid. Pass a valid data store and retry."


class Recorder(BaseRetriever):
    """Answers ``r:<query>`` and records the keyword arguments of every hook call."""

    def __init__(self):
        super().__init__()
        self.single = []
        self.batch = []

    async def _retrieve_single(self, **kwargs):
        self.single.append(kwargs)
        return f"r:{kwargs.get('query')}"


class BatchRecorder(Recorder):
    async def _retrieve_batch(self, **kwargs):
        self.batch.append(kwargs)
        return await super()._retrieve_batch(**kwargs)


class Unimplemented(BaseRetriever):
    pass


def run(coro):
    return asyncio.run(coro)


# --------------------------------------------------------------------------- dispatch


def test_no_arguments_is_one_query_of_none():
    r = Recorder()
    assert run(r.retrieve()) == "r:None"
    assert r.single == [{"query": None, "query_filter": None}]


def test_single_query_gets_every_argument_by_name():
    r = Recorder()
    f = eq("topic", "pets")
    marker = object()
    assert run(r.retrieve("a", query_filter=f, top_k=3, threshold=None, extra=marker)) == "r:a"
    (call,) = r.single
    assert call == {"query": "a", "query_filter": f, "top_k": 3, "threshold": None, "extra": marker}
    assert call["query_filter"] is f and call["extra"] is marker


@pytest.mark.parametrize(
    "query",
    ["", "  ", ("a", "b"), (), None, 42, b"bytes", {"a": 1}, frozenset({"x"}), range(3)],
    ids=["empty", "blank", "tuple", "empty-tuple", "none", "int", "bytes", "dict", "frozenset", "range"],
)
def test_anything_but_a_list_is_one_query_passed_unchanged(query):
    r = Recorder()
    run(r.retrieve(query))
    assert len(r.single) == 1
    assert r.single[0]["query"] is query


def test_a_list_subclass_is_a_batch_and_reaches_the_batch_hook_as_is():
    class Queries(list):
        pass

    queries = Queries(["x", "y"])
    r = BatchRecorder()
    f = eq("topic", "sea")
    assert run(r.retrieve(queries, query_filter=f, top_k=2)) == ["r:x", "r:y"]
    (call,) = r.batch
    assert call == {"queries": queries, "query_filter": f, "top_k": 2}
    assert call["queries"] is queries


def test_batch_passes_the_same_filter_and_values_to_every_query():
    r = Recorder()
    f = eq("topic", "pets")
    extra = {"shared": []}
    assert run(r.retrieve(["a", "b", "c"], query_filter=f, top_k=3, extra=extra)) == ["r:a", "r:b", "r:c"]
    assert [c["query"] for c in r.single] == ["a", "b", "c"]
    for call in r.single:
        assert call == {"query": call["query"], "query_filter": f, "top_k": 3, "extra": extra}
        assert call["query_filter"] is f and call["extra"] is extra


def test_empty_batch_gives_an_empty_list_without_calling_the_hook():
    r = Recorder()
    result = run(r.retrieve([]))
    assert result == [] and type(result) is list
    assert r.single == []


def test_batch_results_keep_query_order_when_later_queries_finish_first():
    class Reversed(BaseRetriever):
        def __init__(self, queries):
            super().__init__()
            self.finished = []
            self.events = {q: asyncio.Event() for q in queries}
            self.order = list(queries)

        async def _retrieve_single(self, query=None, **kwargs):
            # Each query waits for the one after it, so the last finishes first.
            i = self.order.index(query)
            if i + 1 < len(self.order):
                await self.events[self.order[i + 1]].wait()
            self.finished.append(query)
            self.events[query].set()
            return query.upper()

    r = Reversed(["a", "b", "c", "d"])
    assert run(r.retrieve(["a", "b", "c", "d"])) == ["A", "B", "C", "D"]
    assert r.finished == ["d", "c", "b", "a"]


def test_batch_creates_every_coroutine_before_any_runs():
    log = []

    class Logged(BaseRetriever):
        def _retrieve_single(self, query=None, **kwargs):
            log.append(("create", query))

            async def body():
                log.append(("run", query))
                return query

            return body()

    assert run(Logged().retrieve(["a", "b", "c"])) == ["a", "b", "c"]
    assert log[:3] == [("create", "a"), ("create", "b"), ("create", "c")]
    assert sorted(log[3:]) == [("run", "a"), ("run", "b"), ("run", "c")]


def test_hooks_are_looked_up_on_the_instance_at_call_time():
    r = Recorder()
    coro = r.retrieve("late")  # created before the instance's hook is replaced

    async def replacement(**kwargs):
        return ("replaced", kwargs["query"])

    r._retrieve_single = replacement
    assert run(coro) == ("replaced", "late")
    assert run(r.retrieve(["p", "q"])) == [("replaced", "p"), ("replaced", "q")]
    assert r.single == []


def test_batch_looks_the_hook_up_again_for_each_query():
    class Swapping(BaseRetriever):
        def _retrieve_single(self, query=None, **kwargs):
            async def second(query=None, **kwargs):
                return f"second:{query}"

            # After the first lookup the instance answers through another hook.
            self._retrieve_single = second

            async def first():
                return f"first:{query}"

            return first()

    assert run(Swapping().retrieve(["a", "b", "c"])) == ["first:a", "second:b", "second:c"]


def test_an_extra_queries_keyword_collides_only_with_a_batch():
    r = Recorder()
    with pytest.raises(TypeError, match="multiple values for keyword argument 'queries'"):
        run(r.retrieve(["a"], queries=["b"]))
    assert r.single == []
    assert run(r.retrieve("a", queries=["b"])) == "r:a"
    assert r.single == [{"query": "a", "query_filter": None, "queries": ["b"]}]


def test_hook_errors_reach_the_caller_unchanged():
    boom = LookupError("from the hook")

    class Failing(BaseRetriever):
        async def _retrieve_single(self, query=None, **kwargs):
            raise boom

    for query in ("one", ["one", "two"]):
        with pytest.raises(LookupError) as info:
            run(Failing().retrieve(query))
        assert info.value is boom


def test_batch_failure_reaches_the_caller_and_leaves_the_other_queries_running():
    gate = asyncio.Event()
    done = asyncio.Event()

    class Mixed(BaseRetriever):
        async def _retrieve_single(self, query=None, **kwargs):
            if query == "bad":
                raise KeyError("bad")
            await gate.wait()
            done.set()
            return query

    async def main():
        with pytest.raises(KeyError):
            await Mixed().retrieve(["slow", "bad"])
        gate.set()
        # The surviving query was not cancelled: it runs to its end.
        await asyncio.wait_for(done.wait(), 5)

    run(main())


@pytest.mark.parametrize("query", ["one", ["one", "two"]], ids=["single", "batch"])
def test_unimplemented_hook_raises_the_not_implemented_error(query):
    r = Unimplemented()
    with pytest.raises(RetrievalNotImplementedError) as info:
        run(r.retrieve(query))
    assert isinstance(info.value, NotImplementedError)
    assert info.value.message == RetrievalNotImplementedError.default_message
    assert str(info.value) == RetrievalNotImplementedError.default_message


def test_unimplemented_hook_via_super_raises_too():
    class Delegating(BaseRetriever):
        async def _retrieve_single(self, **kwargs):
            return await super()._retrieve_single(**kwargs)

    with pytest.raises(RetrievalNotImplementedError):
        run(Delegating().retrieve("x"))


# --------------------------------------------------------------------------- the coroutine object


def test_retrieve_returns_a_coroutine_and_runs_nothing_before_it_is_awaited():
    store = ScriptedStore(scored(0.9))

    class Host(DatastoreChunkRetriever):
        async def _retrieve_single(self, query=None, query_filter=None, **kwargs):
            return await self.data_store.vector.retrieve(query=query, filters=query_filter)

    r = Host(store)
    for query in ("a", ["a", "b"], []):
        coro = r.retrieve(query, top_k=1)
        assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
        assert store.calls == []
        coro.close()
    assert store.calls == []

    coro = r.retrieve(["a", "b"])
    assert store.calls == []
    assert [ids(x) for x in run(coro)] == [["c0"], ["c0"]]
    assert len(store.calls) == 2


def test_retrieve_runs_as_a_task_and_is_cancellable():
    started = asyncio.Event()
    cleaned = []

    class Forever(BaseRetriever):
        async def _retrieve_single(self, query=None, **kwargs):
            started.set()
            try:
                await asyncio.Event().wait()
            finally:
                cleaned.append(query)

    async def main():
        task = asyncio.create_task(Forever().retrieve(["x", "y"]))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # gather passes the cancellation on to every query.
        for _ in range(5):
            await asyncio.sleep(0)

    run(main())
    assert sorted(cleaned) == ["x", "y"]


def test_results_of_gather_and_wait_for():
    async def main():
        r = Recorder()
        both = await asyncio.gather(r.retrieve("a"), r.retrieve(["b", "c"]))
        alone = await asyncio.wait_for(r.retrieve("d"), 5)
        return both, alone

    assert run(main()) == (["r:a", ["r:b", "r:c"]], "r:d")


# --------------------------------------------------------------------------- class shape


def test_type_variable_and_query_type():
    assert isinstance(T, typing.TypeVar) and T.__name__ == "T"
    assert T.__bound__ is None and T.__constraints__ == ()
    assert not T.__covariant__ and not T.__contravariant__
    assert QueryType == (str | list[str])


def test_bases_and_generic_parameters():
    assert BaseRetriever.__bases__ == (Component, typing.Generic)
    assert types.get_original_bases(BaseRetriever) == (Component, typing.Generic[T])
    assert BaseRetriever.__parameters__ == (T,)
    assert types.get_original_bases(DatastoreChunkRetriever) == (BaseRetriever[list[Chunk]],)
    assert DatastoreChunkRetriever.__bases__ == (BaseRetriever,)
    assert DatastoreChunkRetriever.__parameters__ == ()
    # The generic base is usable by host code as any generic class is.
    assert typing.get_args(BaseRetriever[int]) == (int,)


def test_markers():
    assert is_main(BaseRetriever.retrieve)
    assert BaseRetriever._retrieve_single.__isabstractmethod__ is True
    assert not getattr(BaseRetriever.retrieve, "__isabstractmethod__", False)
    assert not getattr(BaseRetriever._retrieve_batch, "__isabstractmethod__", False)


@pytest.mark.parametrize(
    "method, signature, coroutine",
    [
        (BaseRetriever.__init__, "(self)", False),
        (BaseRetriever.retrieve, "(self, query=None, query_filter=None, **kwargs)", True),
        (BaseRetriever._retrieve_single, "(self, query=None, **kwargs)", True),
        (BaseRetriever._retrieve_batch, "(self, queries, **kwargs)", True),
        (DatastoreChunkRetriever.__init__, "(self, data_store)", False),
        (DatastoreChunkRetriever._apply_threshold_filter, "(self, results, threshold)", False),
        (DatastoreChunkRetriever._create_query_options, "(self, top_k)", False),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_signatures(method, signature, coroutine):
    assert untyped(method) == signature
    assert inspect.iscoroutinefunction(method) is coroutine


def test_inherited_operations_are_the_base_ones():
    assert DatastoreChunkRetriever.retrieve is BaseRetriever.retrieve
    assert DatastoreChunkRetriever._retrieve_batch is BaseRetriever._retrieve_batch
    assert DatastoreChunkRetriever._retrieve_single is BaseRetriever._retrieve_single


# --------------------------------------------------------------------------- logger and construction


def test_logger_is_asked_of_the_logger_manager_by_bare_class_name(monkeypatch):
    from vexo_core.utils import LoggerManager

    asked = []
    sentinel = logging.getLogger("sentinel-for-retriever-tests")

    def get_logger(self, name=None):
        asked.append(name)
        return sentinel

    monkeypatch.setattr(LoggerManager, "get_logger", get_logger)
    r = Recorder()
    assert asked == ["Recorder"]
    assert r.__dict__["_logger"] is sentinel
    assert r._logger is sentinel


def test_logger_of_a_data_store_subclass_is_named_after_it():
    class HostChunks(DatastoreChunkRetriever):
        async def _retrieve_single(self, **kwargs):
            return []

    r = HostChunks(ScriptedStore())
    assert r.__dict__["_logger"] is logging.getLogger("HostChunks")


def test_component_initialiser_is_not_called(monkeypatch):
    def refuse(self, **kwargs):
        raise AssertionError("Component.__init__ must not run")

    monkeypatch.setattr(Component, "__init__", refuse)
    Recorder()
    DatastoreChunkRetriever(ScriptedStore())


def test_data_store_initialiser_chains_to_the_next_class_in_order():
    seen = []

    class Middle(BaseRetriever):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))
            super().__init__()

    class Combined(DatastoreChunkRetriever, Middle):
        pass

    store = ScriptedStore()
    r = Combined(store)
    assert seen == [((), {})]
    assert r.data_store is store
    assert r.__dict__["_logger"] is logging.getLogger("Combined")


@pytest.mark.parametrize(
    "bad",
    [None, object(), "store", 42, BaseDataStore, SimpleNamespace(vector=object(), registered_capabilities=["vector"])],
    ids=["none", "object", "str", "int", "the-class-itself", "duck-typed"],
)
def test_anything_but_a_data_store_is_refused(bad):
    with pytest.raises(RetrievalTypeError) as info:
        DatastoreChunkRetriever(bad)
    assert isinstance(info.value, TypeError)
    assert str(info.value) == INVALID_STORE
    assert info.value.message == INVALID_STORE


def test_refused_store_leaves_the_logger_set_and_no_data_store():
    state = {}

    class Probe(DatastoreChunkRetriever):
        def __init__(self, data_store):
            try:
                super().__init__(data_store)
            finally:
                state.update(vars(self))

    with pytest.raises(RetrievalTypeError):
        Probe(None)
    assert "_logger" in state and "data_store" not in state


def test_store_is_held_by_reference_even_when_its_initialiser_never_ran():
    class Bare(BaseDataStore):
        def __init__(self):
            pass  # BaseDataStore.__init__ deliberately skipped

    for store in (ScriptedStore(), Bare(), memory_store()):
        assert DatastoreChunkRetriever(store).data_store is store


def test_data_store_retriever_is_abstract_until_it_has_a_hook():
    r = DatastoreChunkRetriever(ScriptedStore())
    with pytest.raises(RetrievalNotImplementedError):
        run(r.retrieve("q"))


# --------------------------------------------------------------------------- threshold and options


@pytest.fixture
def plain():
    return DatastoreChunkRetriever(ScriptedStore())


def test_no_threshold_returns_the_very_same_list(plain):
    results = scored(0.9, None, 0.1)
    assert plain._apply_threshold_filter(results, None) is results
    empty = []
    assert plain._apply_threshold_filter(empty, None) is empty


@pytest.mark.parametrize(
    "scores, threshold, kept",
    [
        ([0.9, None, 0.5, 0.4], 0.5, ["c0", "c2"]),
        ([None, 0.0, -0.1], 0, ["c1"]),
        ([None, 0.0, -0.1], 0.0, ["c1"]),
        ([0.2, 0.9, 0.1, 0.95], 0.5, ["c1", "c3"]),
        ([1.0, 0.999999], 1, ["c0"]),
        ([-5.0, -1.0, None], -2, ["c1"]),
        ([0.5, 0.7], math.inf, []),
        ([0.5, None], -math.inf, ["c0"]),
        ([0.5, 0.7], math.nan, []),
        ([], 0.5, []),
    ],
    ids=["mixed", "zero-int", "zero-float", "order-kept", "int-threshold", "negative", "inf", "minus-inf", "nan", "empty"],
)
def test_threshold_keeps_scored_chunks_at_or_above_it_in_order(plain, scores, threshold, kept):
    results = scored(*scores)
    before = list(results)
    out = plain._apply_threshold_filter(results, threshold)
    assert ids(out) == kept
    assert out is not results and type(out) is list
    assert results == before
    # The kept entries are the caller's own objects.
    for chunk in out:
        assert any(chunk is c for c in results)


def test_threshold_compares_with_the_host_comparison(plain):
    # Items need only a score; ints, floats and float subclasses compare as the host does.
    class F(float):
        pass

    items = [SimpleNamespace(id=i, score=s) for i, s in enumerate([3, F(2.5), 2, 1.5, True, None])]
    assert [x.id for x in plain._apply_threshold_filter(items, 2)] == [0, 1, 2]
    assert [x.id for x in plain._apply_threshold_filter(items, F(1.0))] == [0, 1, 2, 3, 4]
    assert [x.id for x in plain._apply_threshold_filter(items, 2.5)] == [0, 1]


def test_threshold_over_a_score_that_does_not_compare_raises_type_error(plain):
    items = [SimpleNamespace(id="a", score=0.9), SimpleNamespace(id="b", score="high")]
    with pytest.raises(TypeError):
        plain._apply_threshold_filter(items, 0.5)


@pytest.mark.parametrize("top_k", [0, 1, 5, 10_000])
def test_query_options_carry_top_k_as_limit(plain, top_k):
    options = plain._create_query_options(top_k)
    assert options == QueryOptions(limit=top_k)
    assert type(options) is QueryOptions


def test_query_options_without_top_k_are_none(plain):
    assert plain._create_query_options(None) is None


@pytest.mark.parametrize("top_k", [-1, "5", 2.5], ids=["negative", "str", "float"])
def test_query_options_leave_validation_to_the_data_store_library(plain, top_k):
    with pytest.raises(ValidationError):
        plain._create_query_options(top_k)


# --------------------------------------------------------------------------- a host subclass


class HostFulltext(DatastoreChunkRetriever):
    """A chunk retriever written the way a host application would write one."""

    async def _retrieve_single(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs):
        options = self._create_query_options(top_k)
        results = await self.data_store.fulltext.retrieve(query=query, filters=query_filter, options=options, **kwargs)
        return self._apply_threshold_filter(results, threshold)


def test_host_subclass_retrieves_single_and_batch_over_a_real_store():
    store = memory_store()

    async def direct(query, **kw):
        return await store.fulltext.retrieve(query=query, **kw)

    r = HostFulltext(store)
    single = run(r.retrieve("ocean", top_k=2))
    expected = run(direct("ocean", options=QueryOptions(limit=2)))
    assert [(c.id, c.score) for c in single] == [(c.id, c.score) for c in expected]
    assert len(single) == 2

    batch = run(r.retrieve(["ocean", "cats", "nothing-matches"], query_filter=eq("topic", "sea")))
    assert [ids(x) for x in batch] == [
        ids(run(direct(q, filters=eq("topic", "sea")))) for q in ("ocean", "cats", "nothing-matches")
    ]
    assert batch[2] == []

    every = run(direct("ocean"))
    cut = every[1].score
    kept = run(r.retrieve("ocean", threshold=cut))
    assert ids(kept) == [c.id for c in every if c.score >= cut]
