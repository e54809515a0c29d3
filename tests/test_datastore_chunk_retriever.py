"""The data-store chunk retriever (vexo_retrieval.retriever.datastore_chunk_retriever):
its store check, query options, score threshold and a host subclass over a real store.
"""

from __future__ import annotations

import asyncio
import logging
import math
from types import SimpleNamespace

import pytest

from pydantic import ValidationError

from retriever_fixtures import ScriptedStore, ids, memory_store, scored
from vexo_datastore.core.filters import eq
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store.base import BaseDataStore
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalTypeError
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vexo_retrieval.retriever.retriever import BaseRetriever


INVALID_STORE = "The data store is invalid. Pass a valid data store and retry."


def run(coro):
    return asyncio.run(coro)


def test_logger_of_a_data_store_subclass_is_named_after_it():
    class HostChunks(DatastoreChunkRetriever):
        async def _retrieve_single(self, **kwargs):
            return []

    r = HostChunks(ScriptedStore())
    assert r.__dict__["_logger"] is logging.getLogger("HostChunks")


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
