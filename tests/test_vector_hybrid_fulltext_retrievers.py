"""The vector, hybrid and full-text retrievers (modules vector_retriever_v2, hybrid_retriever and
fulltext_retriever of vexo_retrieval.retriever) over real and scripted data stores."""

from __future__ import annotations

import asyncio
import inspect
import logging
import typing

import pytest

from conftest import untyped
from retriever_fixtures import FakeInvoker, ScriptedStore, corpus_chunks, ids, memory_store, scored
from vexo_core.schema import Chunk
from vexo_core.schema.component import is_main
from vexo_datastore.core.filters import eq, in_
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store import InMemoryDataStore
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever import FulltextRetriever, HybridRetriever, MultimodalVectorRetriever, VectorRetriever
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever


ADVICE = ". Use a data store that supports the required capability and retry."


INVALID_STORE = "The data store is invalid. Pass a valid data store and retry."


# (class, capability name, handle searched)
FAMILY = [
    (VectorRetriever, "vector"),
    (HybridRetriever, "hybrid"),
    (FulltextRetriever, "fulltext"),
]


THRESHOLDED = [(VectorRetriever, "vector"), (HybridRetriever, "hybrid")]


def run(coro):
    return asyncio.run(coro)


def by_query(table):
    """An answer that looks the result up by the call's query."""
    return lambda call: table[call.kwargs.get("query")]


def test_batch_with_top_k_and_threshold_over_a_real_store():
    store = memory_store()
    results = run(VectorRetriever(store).retrieve(["ocean tides", "cats purr"], top_k=5, threshold=0.5))
    assert isinstance(results, list) and len(results) == 2
    assert [c.kwargs["options"] for c in store.calls] == [QueryOptions(limit=5)] * 2
    assert [c.kwargs["query"] for c in store.calls] == ["ocean tides", "cats purr"]

    # What the store ranks, cut to the threshold, is what comes back, per query.
    for query, got in zip(["ocean tides", "cats purr"], results):
        every = run(store.vector.retrieve(query=query, options=QueryOptions(limit=5)))
        assert [(c.id, c.score) for c in got] == [(c.id, c.score) for c in every if c.score >= 0.5]
        assert all(c.score is not None and c.score >= 0.5 for c in got)
    # The hashing embedder is deterministic: one chunk per query clears 0.5, four do not.
    assert [ids(x) for x in results] == [["sky2"], ["cat1"]]


def test_batch_with_top_k_and_threshold_drops_unscored_and_low_chunks():
    store = ScriptedStore(by_query({"a": scored(0.9, None, 0.5, 0.4), "b": scored(None, 0.51, 0.49, prefix="b")}))
    results = run(VectorRetriever(store).retrieve(["a", "b"], top_k=5, threshold=0.5))
    assert [ids(x) for x in results] == [["c0", "c2"], ["b1"]]
    assert [c.kwargs["options"].limit for c in store.calls] == [5, 5]


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_batch_keeps_query_order_when_the_second_search_finishes_first(cls, capability):
    first_may_finish = asyncio.Event()
    finished = []

    async def answer(call):
        query = call.kwargs["query"]
        if query == "a":
            await first_may_finish.wait()
        finished.append(query)
        if query == "b":
            first_may_finish.set()
        return scored(0.9, 0.1, prefix=query)

    store = ScriptedStore(answer)
    kwargs = {"threshold": 0.5} if cls is not FulltextRetriever else {}
    results = run(cls(store).retrieve(["a", "b"], top_k=5, **kwargs))
    assert finished == ["b", "a"]
    expected = [["a0"], ["b0"]] if kwargs else [["a0", "a1"], ["b0", "b1"]]
    assert [ids(x) for x in results] == expected


class IndexInvoker(FakeInvoker):
    """Embeds ``q<i>`` as ``[i]``, so the store can tell the queries apart by vector."""

    async def invoke(self, content):
        return [float(content[1:])]


@pytest.mark.parametrize("cls, capability", FAMILY + [(MultimodalVectorRetriever, "vector")])
def test_many_queries_finishing_in_reverse_come_back_in_query_order(cls, capability):
    count = 50
    finished = []

    async def answer(call):
        key = call.kwargs.get("query")
        index = int(key[1:]) if key is not None else int(call.kwargs["vector"][0])
        # Earlier queries yield to the loop more often, so they finish later.
        for _ in range(count - index):
            await asyncio.sleep(0)
        finished.append(index)
        return scored(0.9, prefix=f"q{index}-")

    store = ScriptedStore(answer, em_invoker=IndexInvoker())
    queries = [f"q{i}" for i in range(count)]
    results = run(cls(store).retrieve(queries, top_k=1))
    assert finished == list(reversed(range(count)))
    assert [ids(x) for x in results] == [[f"q{i}-0"] for i in range(count)]


@pytest.mark.parametrize("cls, capability", FAMILY)
@pytest.mark.parametrize(
    "registered",
    [[], ["fulltext"], ["vector"], ["hybrid"], ["vector", "hybrid"], ["hybrid", "fulltext"], ["fulltext", "vector"]],
)
def test_missing_capability_is_refused_with_the_registered_list(cls, capability, registered):
    store = ScriptedStore(capabilities=registered)
    if capability in registered:
        assert cls(store).data_store is store
        return
    with pytest.raises(RetrievalValueError) as info:
        cls(store)
    listed = "[" + ", ".join(f"'{name}'" for name in registered) + "]"
    expected = f"`data_store` must have {capability} capability registered. Registered capabilities: {listed}{ADVICE}"
    assert str(info.value) == expected
    assert info.value.message == expected
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_real_fulltext_only_store_message(cls, capability):
    store = InMemoryDataStore(corpus_chunks())
    if cls is FulltextRetriever:
        cls(store)
        return
    with pytest.raises(RetrievalValueError, match=r"^`data_store` must have (vector|hybrid) capability registered\. "
                       r"Registered capabilities: \['fulltext'\]\. Use a data store that supports the required "
                       r"capability and retry\.$"):
        cls(store)


class Capabilities:
    """A registered-capabilities container with its own membership answer and string form."""

    def __init__(self, owner, contains):
        owner.reads += 1
        self.read = owner.reads
        self.contains = contains

    def __contains__(self, item):
        return self.contains

    def __str__(self):
        return f"<caps read #{self.read}>"


class OwnCapabilities(BaseDataStore):
    def __init__(self, contains):
        super().__init__()
        self.reads = 0
        self.contains = contains

    @property
    def registered_capabilities(self):
        return Capabilities(self, self.contains)


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_capability_test_uses_the_container_and_reads_it_again_for_the_message(cls, capability):
    accepting = OwnCapabilities(contains=True)
    cls(accepting)
    assert accepting.reads == 1

    refusing = OwnCapabilities(contains=False)
    with pytest.raises(RetrievalValueError) as info:
        cls(refusing)
    assert str(info.value) == (
        f"`data_store` must have {capability} capability registered. Registered capabilities: <caps read #2>{ADVICE}"
    )


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_error_reading_capabilities_propagates_unchanged(cls, capability):
    boom = OSError("capabilities unavailable")

    class Broken(BaseDataStore):
        @property
        def registered_capabilities(self):
            raise boom

    with pytest.raises(OSError) as info:
        cls(Broken())
    assert info.value is boom


@pytest.mark.parametrize("cls, capability", FAMILY)
@pytest.mark.parametrize("bad", [None, object(), "vector", ScriptedStore], ids=["none", "object", "str", "class"])
def test_non_store_is_refused_before_capabilities_are_read(cls, capability, bad):
    with pytest.raises(RetrievalTypeError) as info:
        cls(bad)
    assert str(info.value) == INVALID_STORE


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_duck_typed_store_capabilities_are_never_read(cls, capability):
    reads = []

    class Duck:
        @property
        def registered_capabilities(self):
            reads.append(1)
            return list(CapabilityType)

    with pytest.raises(RetrievalTypeError):
        cls(Duck())
    assert reads == []


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_instance_shape(cls, capability):
    store = ScriptedStore()
    r = cls(store)
    assert r.data_store is store
    assert set(vars(r)) == {"_logger", "data_store"}
    assert r._logger is logging.getLogger(cls.__name__)
    assert cls.__bases__ == (DatastoreChunkRetriever,)


@pytest.mark.parametrize("cls, capability", THRESHOLDED)
def test_search_call_keywords_and_their_order(cls, capability):
    store = ScriptedStore(scored(0.3))
    f = eq("topic", "pets")
    marker = object()
    run(cls(store).retrieve("q", query_filter=f, top_k=4, threshold=0.1, zeta=1, alpha=marker))
    (call,) = store.calls
    assert (call.capability, call.method) == (capability, "retrieve")
    assert list(call.kwargs) == ["query", "filters", "options", "zeta", "alpha"]
    assert call.kwargs["query"] == "q"
    assert call.kwargs["filters"] is f
    assert call.kwargs["options"] == QueryOptions(limit=4)
    assert call.kwargs["alpha"] is marker


@pytest.mark.parametrize("cls, capability", THRESHOLDED)
def test_search_call_without_optional_arguments_passes_nones(cls, capability):
    store = ScriptedStore(scored(0.3))
    run(cls(store).retrieve("q"))
    assert store.calls[0].kwargs == {"query": "q", "filters": None, "options": None}


@pytest.mark.parametrize("cls, capability", THRESHOLDED)
def test_threshold_absent_returns_the_stores_list_itself(cls, capability):
    answer = scored(0.9, None, 0.1)
    store = ScriptedStore(answer)
    assert run(cls(store).retrieve("q")) is answer


@pytest.mark.parametrize("cls, capability", THRESHOLDED)
def test_threshold_over_the_store_result(cls, capability):
    store = ScriptedStore(scored(0.9, None, 0.5, 0.4))
    out = run(cls(store).retrieve("q", threshold=0.5))
    assert ids(out) == ["c0", "c2"]
    assert "threshold" not in store.calls[0].kwargs and "top_k" not in store.calls[0].kwargs


@pytest.mark.parametrize("cls, capability", THRESHOLDED)
@pytest.mark.parametrize("name", ["filters", "options"])
def test_extra_filters_or_options_is_refused_before_any_search(cls, capability, name):
    store = ScriptedStore(scored(0.3))
    r = cls(store)
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
        run(r.retrieve("q", **{name: None}))
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
        run(r.retrieve(["q", "r"], **{name: None}))
    assert store.calls == []


@pytest.mark.parametrize("cls, capability", THRESHOLDED)
@pytest.mark.parametrize(
    "query", [None, "", ("a", "b"), 7], ids=["none", "empty", "tuple", "int"]
)
def test_anything_but_a_list_is_one_search(cls, capability, query):
    store = ScriptedStore(scored(0.3))
    out = run(cls(store).retrieve(query))
    assert ids(out) == ["c0"]
    (call,) = store.calls
    assert call.kwargs["query"] is query


def test_vector_retrieve_without_a_query_is_a_type_error():
    r = VectorRetriever(ScriptedStore())
    with pytest.raises(TypeError, match="query"):
        r.retrieve()
    with pytest.raises(TypeError, match="query"):
        HybridRetriever(ScriptedStore()).retrieve()


def test_hybrid_single_hook_requires_a_query():
    r = HybridRetriever(ScriptedStore())
    with pytest.raises(TypeError, match="query"):
        r._retrieve_single()
    # The vector hook has a default of none instead.
    store = ScriptedStore(scored(0.2))
    assert ids(run(VectorRetriever(store)._retrieve_single())) == ["c0"]
    assert store.calls[0].kwargs["query"] is None


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_empty_batch_makes_no_search(cls, capability):
    store = ScriptedStore(scored(0.3))
    assert run(cls(store).retrieve([])) == []
    assert store.calls == []


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_batch_searches_each_query_with_the_same_filter_object(cls, capability):
    store = ScriptedStore(lambda call: scored(0.9, prefix=str(call.kwargs.get("query"))))
    f = eq("topic", "sky")
    out = run(cls(store).retrieve(["x", "y", "z"], query_filter=f, top_k=2, flag=True))
    assert [ids(x) for x in out] == [["x0"], ["y0"], ["z0"]]
    assert [c.kwargs["query"] for c in store.calls] == ["x", "y", "z"]
    assert all(c.kwargs["filters"] is f and c.kwargs["flag"] is True for c in store.calls)
    assert all(c.kwargs["options"] == QueryOptions(limit=2) for c in store.calls)


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_store_errors_reach_the_caller_unchanged(cls, capability):
    boom = ConnectionError("store down")

    def answer(call):
        raise boom

    r = cls(ScriptedStore(answer))
    for query in ("q", ["q", "r"]):
        with pytest.raises(ConnectionError) as info:
            run(r.retrieve(query))
        assert info.value is boom


def test_fulltext_call_keywords_and_their_order():
    store = ScriptedStore(scored(0.3))
    f = eq("topic", "pets")
    run(FulltextRetriever(store).retrieve("q", query_filter=f, top_k=4, zeta=1, alpha=2))
    (call,) = store.calls
    assert (call.capability, call.method) == ("fulltext", "retrieve")
    assert list(call.kwargs) == ["filters", "options", "zeta", "alpha", "query"]
    assert call.kwargs == {"filters": f, "options": QueryOptions(limit=4), "zeta": 1, "alpha": 2, "query": "q"}


def test_fulltext_by_filter_alone_sends_no_query():
    store = ScriptedStore(scored(None))
    f = eq("topic", "pets")
    run(FulltextRetriever(store).retrieve(query_filter=f))
    run(FulltextRetriever(store).retrieve(None))
    assert [c.kwargs for c in store.calls] == [{"filters": f, "options": None}, {"filters": None, "options": None}]


def test_fulltext_empty_string_is_a_query():
    store = ScriptedStore(scored(None))
    run(FulltextRetriever(store).retrieve(""))
    assert store.calls[0].kwargs == {"filters": None, "options": None, "query": ""}


def test_fulltext_extra_filters_and_options_replace_its_own():
    store = ScriptedStore(scored(0.3))
    own = eq("topic", "pets")
    theirs = eq("topic", "sea")
    options = QueryOptions(limit=1, order_by="score")
    run(FulltextRetriever(store).retrieve("q", query_filter=own, top_k=3, filters=theirs, options=options))
    (call,) = store.calls
    assert list(call.kwargs) == ["filters", "options", "query"]
    assert call.kwargs["filters"] is theirs and call.kwargs["options"] is options


def test_fulltext_threshold_goes_to_the_store_and_filters_nothing():
    answer = scored(0.9, None, 0.1)
    store = ScriptedStore(answer)
    out = run(FulltextRetriever(store).retrieve("q", threshold=0.8))
    assert out is answer
    assert store.calls[0].kwargs == {"filters": None, "options": None, "threshold": 0.8, "query": "q"}


def test_fulltext_single_hook_keyword_order_with_no_query():
    store = ScriptedStore(scored(0.3))
    run(FulltextRetriever(store)._retrieve_single(top_k=2, extra="x"))
    assert list(store.calls[0].kwargs) == ["filters", "options", "extra"]


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_results_match_the_stores_own_search(cls, capability):
    store = memory_store()
    handle = getattr(store, capability)
    for query, options, f in [
        ("ocean", None, None),
        ("ocean fish", QueryOptions(limit=2), None),
        ("cats barn mice", None, in_("topic", ["pets", "food"])),
    ]:
        kwargs = {}
        if options is not None:
            kwargs["top_k"] = options.limit
        got = run(cls(store).retrieve(query, query_filter=f, **kwargs))
        want = run(handle.retrieve(query=query, filters=f, options=options))
        assert [(c.id, c.score) for c in got] == [(c.id, c.score) for c in want]
        assert got and all(isinstance(c, Chunk) for c in got)


def test_fulltext_filter_listing_over_a_real_store():
    store = memory_store()
    out = run(FulltextRetriever(store).retrieve(query_filter=eq("topic", "sea")))
    assert ids(out) == ["sea1", "sea2"]
    assert [c.score for c in out] == [None, None]
    assert "query" not in store.calls[0].kwargs


def test_fulltext_top_k_limits_a_real_store():
    store = memory_store()
    out = run(FulltextRetriever(store).retrieve("the", top_k=2))
    assert len(out) == 2
    every = run(FulltextRetriever(store).retrieve(query_filter=None))
    assert len(every) == len(corpus_chunks())  # the store's default limit exceeds the corpus


def test_hybrid_real_store_batch_and_threshold():
    store = memory_store()
    batch = run(HybridRetriever(store).retrieve(["ocean", "moon tides"], top_k=3))
    assert [len(x) for x in batch] == [3, 3]
    assert "sky2" in ids(batch[1])
    cut = batch[0][1].score
    kept = run(HybridRetriever(store).retrieve("ocean", top_k=3, threshold=cut))
    assert ids(kept) == ids(batch[0][:2])


def test_host_subclass_overrides_are_dispatched_and_super_reaches_the_defaults():
    events = []

    class Tuned(VectorRetriever):
        async def _retrieve_single(self, query=None, **kwargs):
            events.append(("single", query))
            return await super()._retrieve_single(query=query.lower(), **kwargs)

        def _create_query_options(self, top_k):
            events.append(("options", top_k))
            return super()._create_query_options(None if top_k is None else top_k * 2)

        def _apply_threshold_filter(self, results, threshold):
            events.append(("threshold", threshold, len(results)))
            return super()._apply_threshold_filter(results, threshold)

    store = ScriptedStore(scored(0.9, None, 0.5, 0.4))
    out = run(Tuned(store).retrieve(["A", "B"], top_k=3, threshold=0.5))
    assert [ids(x) for x in out] == [["c0", "c2"], ["c0", "c2"]]
    assert [c.kwargs["query"] for c in store.calls] == ["a", "b"]
    assert [c.kwargs["options"] for c in store.calls] == [QueryOptions(limit=6)] * 2
    assert sorted(events) == sorted(
        [("single", "A"), ("single", "B"), ("options", 3), ("options", 3), ("threshold", 0.5, 4), ("threshold", 0.5, 4)]
    )


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_host_subclass_retrieve_override_reaches_the_base_dispatch(cls, capability):
    class Wrapped(cls):
        async def retrieve(self, query=None, **kwargs):
            kwargs.setdefault("top_k", 1)
            return await super().retrieve(query, **kwargs)

    store = memory_store()
    out = run(Wrapped(store).retrieve(["ocean", "cats"]))
    assert [len(x) for x in out] == [1, 1]
    assert all(c.kwargs["options"] == QueryOptions(limit=1) for c in store.calls)


@pytest.mark.parametrize(
    "method, signature",
    [
        (VectorRetriever.__init__, "(self, data_store)"),
        (VectorRetriever.retrieve, "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)"),
        (VectorRetriever._retrieve_single, "(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs)"),
        (HybridRetriever.__init__, "(self, data_store)"),
        (HybridRetriever.retrieve, "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)"),
        (HybridRetriever._retrieve_single, "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)"),
        (FulltextRetriever.__init__, "(self, data_store)"),
        (FulltextRetriever.retrieve, "(self, query=None, query_filter=None, top_k=None, **kwargs)"),
        (FulltextRetriever._retrieve_single, "(self, query=None, query_filter=None, top_k=None, **kwargs)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_signatures(method, signature):
    assert untyped(method) == signature
    assert inspect.iscoroutinefunction(method) is (method.__name__ != "__init__")


@pytest.mark.parametrize(
    "cls, one, many",
    [
        (VectorRetriever, "str", "list[str]"),
        (HybridRetriever, "str", "list[str]"),
        (FulltextRetriever, "str | None", "list[str]"),
        (MultimodalVectorRetriever, "EMContent", "list[EMContent]"),
    ],
)
def test_retrieve_declares_one_list_per_query_for_a_batch(cls, one, many):
    shapes = typing.get_overloads(cls.retrieve)
    assert [(o.__annotations__["query"], o.__annotations__["return"]) for o in shapes] == [
        (one, "list[Chunk]"),
        (many, "list[list[Chunk]]"),
    ]
    # Both shapes take the override's other parameters, with its defaults.
    def after_query(fn):
        return [(p.name, p.default) for p in list(inspect.signature(fn).parameters.values())[2:]]

    assert [after_query(o) for o in shapes] == [after_query(cls.retrieve)] * 2
    assert typing.get_type_hints(shapes[1])["return"] == list[list[Chunk]]


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_retrieve_override_is_not_marked_main(cls, capability):
    assert not is_main(cls.retrieve)
    assert cls.retrieve is not DatastoreChunkRetriever.retrieve
    assert cls._apply_threshold_filter is DatastoreChunkRetriever._apply_threshold_filter
    assert cls._create_query_options is DatastoreChunkRetriever._create_query_options


@pytest.mark.parametrize("cls, capability", FAMILY)
def test_retrieve_returns_a_coroutine_that_runs_nothing_before_await(cls, capability):
    store = ScriptedStore(scored(0.3))
    coro = cls(store).retrieve(["a", "b"], top_k=1)
    assert asyncio.iscoroutine(coro)
    assert store.calls == []
    coro.close()
    assert store.calls == []


@pytest.mark.parametrize("cls, capability", FAMILY + [(MultimodalVectorRetriever, "vector")])
def test_retrieval_logs_nothing(cls, capability, caplog):
    def answer(call):
        if call.kwargs.get("fail"):
            raise KeyError("fail")
        return scored(0.9, None)

    r = cls(ScriptedStore(answer, em_invoker=FakeInvoker()))
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        run(r.retrieve("q", top_k=2))
        run(r.retrieve(["q", "r"], query_filter=eq("topic", "sea"), extra=1))
        with pytest.raises(KeyError):
            run(r.retrieve(["q", "r"], fail=True))
    assert [rec for rec in caplog.records if rec.name != "asyncio"] == []


@pytest.mark.parametrize("cls, capability", FAMILY + [(MultimodalVectorRetriever, "vector")])
def test_the_store_is_read_at_each_search_not_kept_aside(cls, capability):
    first = ScriptedStore(scored(0.9), em_invoker=FakeInvoker())
    second = ScriptedStore(scored(0.8, prefix="s"), em_invoker=FakeInvoker())
    r = cls(first)
    r.data_store = second
    assert ids(run(r.retrieve("q"))) == ["s0"]
    assert first.calls == [] and len(second.calls) == 1
