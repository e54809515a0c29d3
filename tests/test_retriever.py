"""The retriever base (vexo_retrieval.retriever.retriever): one query or a batch.

The hooks are implemented here in Python, as a host application would, so the
dispatch is observed from the outside: which hook ran, with which keyword
arguments, and in which order the coroutines were created and finished.
"""

from __future__ import annotations

import asyncio
import gc
import importlib
import inspect
import logging
import pickle
import types
import typing
import warnings

import pytest

from conftest import untyped

from retriever_fixtures import ScriptedStore, ids, scored
from vexo_core.schema import Chunk, Component
from vexo_core.schema.component import is_main
from vexo_datastore.core.filters import eq
from vexo_retrieval.exceptions import RetrievalNotImplementedError
from vexo_retrieval.reranker import JinaReranker, TEIReranker
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vexo_retrieval.retriever.retriever import BaseRetriever, QueryType, T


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


@pytest.mark.parametrize("bad", ["raises", "not-awaitable"])
def test_a_query_that_cannot_be_asked_closes_the_batch_made_before_it(bad):
    made, started = [], []

    class Breaking(BaseRetriever):
        def _retrieve_single(self, query=None, **kwargs):
            if query == "bad":
                if bad == "raises":
                    raise LookupError("cannot ask")
                return ["a sync result"]

            async def body():
                started.append(query)

            made.append(body())
            return made[-1]

    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        with pytest.raises(LookupError if bad == "raises" else TypeError) as info:
            run(Breaking().retrieve(["a", "b", "bad", "c"]))
        gc.collect()
    if bad == "not-awaitable":
        assert str(info.value) == "An asyncio.Future, a coroutine or an awaitable is required"
    assert len(made) == 2 and started == []
    assert all(inspect.getcoroutinestate(c) == inspect.CORO_CLOSED for c in made)
    assert not [w for w in records if "never awaited" in str(w.message)]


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


def test_type_variable_and_query_type():
    assert isinstance(T, typing.TypeVar) and T.__name__ == "T"
    assert T.__bound__ is None and T.__constraints__ == ()
    assert not T.__covariant__ and not T.__contravariant__
    assert QueryType == (str | list[str])


def test_type_variable_and_the_generic_bases_pickle_by_reference():
    # As a module-level TypeVar of a Python module does: by module and name.
    from vexo_retrieval.retriever.ensemble_retriever_v2 import EnsembleRetriever

    assert T.__module__ == "vexo_retrieval.retriever.retriever"
    shapes = [T, BaseRetriever[T], *types.get_original_bases(BaseRetriever), *types.get_original_bases(EnsembleRetriever)]
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(T, protocol)) is T
        assert [pickle.loads(pickle.dumps(shape, protocol)) for shape in shapes] == shapes


def test_bases_and_generic_parameters():
    assert BaseRetriever.__bases__ == (Component, typing.Generic)
    assert types.get_original_bases(BaseRetriever) == (Component, typing.Generic[T])
    assert BaseRetriever.__parameters__ == (T,)
    assert types.get_original_bases(DatastoreChunkRetriever) == (BaseRetriever[list[Chunk]],)
    assert DatastoreChunkRetriever.__bases__ == (BaseRetriever,)
    assert DatastoreChunkRetriever.__parameters__ == ()
    # The generic base is usable by host code as any generic class is.
    assert typing.get_args(BaseRetriever[int]) == (int,)


def test_retrieve_declares_the_result_shape_per_query_type():
    from vexo_datastore.core.filters.schema import FilterClause, QueryFilter

    shapes = [typing.get_type_hints(o) for o in typing.get_overloads(BaseRetriever.retrieve)]
    assert [(h["query"], h["return"]) for h in shapes] == [(str, T), (list[str], list[T]), (type(None), T)]
    assert all(h["query_filter"] == FilterClause | QueryFilter | None and h["kwargs"] is typing.Any for h in shapes)
    assert [untyped(o) for o in typing.get_overloads(BaseRetriever.retrieve)] == [
        "(self, query, query_filter=None, **kwargs)",
        "(self, query, query_filter=None, **kwargs)",
        "(self, query=None, query_filter=None, **kwargs)",
    ]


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


class _NamingManager:
    """A logger manager whose loggers carry its mark."""

    def get_logger(self, name):
        return logging.getLogger(f"renamed.{name}")


def _legacy_sql_retriever():
    from sql_fixtures import legacy_store
    from vexo_retrieval.retriever import BasicSQLRetriever

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return BasicSQLRetriever(legacy_store())


def _cohere_bedrock_reranker():
    pytest.importorskip("cohere", reason="cohere is optional")
    from vexo_retrieval.reranker import CohereBedrockReranker

    return CohereBedrockReranker("m", access_key_id="a", secret_access_key="s")


# (module whose LoggerManager the component reads, attribute it keeps the logger in, factory)
LOGGER_MAKERS = [
    ("vexo_retrieval.retriever.retriever", "_logger", Recorder),
    ("vexo_retrieval.reranker.tei_reranker", "_logger", lambda: TEIReranker("http://h")),
    ("vexo_retrieval.reranker.jina_reranker", "_logger", lambda: JinaReranker(api_key="k")),
    ("vexo_retrieval.reranker.cohere_bedrock_reranker", "_logger", _cohere_bedrock_reranker),
    ("vexo_retrieval.retriever.sql_retriever.basic_sql_retriever", "logger", _legacy_sql_retriever),
]


@pytest.mark.parametrize(
    ("module", "attribute", "make"), LOGGER_MAKERS, ids=[m[0].rsplit(".", 1)[1] for m in LOGGER_MAKERS]
)
def test_logger_manager_is_read_from_the_module_at_each_construction(monkeypatch, module, attribute, make):
    with monkeypatch.context() as patch:
        patch.setattr(importlib.import_module(module), "LoggerManager", _NamingManager)
        assert getattr(make(), attribute).name.startswith("renamed.")
    assert not getattr(make(), attribute).name.startswith("renamed.")


def test_a_logger_manager_patched_at_the_first_construction_does_not_stay(run_py):
    out = run_py(
        """
        import vexo_core.utils
        from vexo_retrieval.reranker import TEIReranker

        class Fake:
            def get_logger(self, name):
                return "fake"

        real = vexo_core.utils.LoggerManager
        vexo_core.utils.LoggerManager = Fake
        TEIReranker("http://h")
        vexo_core.utils.LoggerManager = real
        print(type(TEIReranker("http://h")._logger).__name__)
        """
    )
    assert out.split() == ["Logger"]


def test_component_initialiser_is_not_called(monkeypatch):
    def refuse(self, **kwargs):
        raise AssertionError("Component.__init__ must not run")

    monkeypatch.setattr(Component, "__init__", refuse)
    Recorder()
    DatastoreChunkRetriever(ScriptedStore())
