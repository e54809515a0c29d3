"""Similarity reranking (and its deprecated older name) on real and scripted embedding invokers."""

from __future__ import annotations

import asyncio
import copy
import inspect
import logging
import math
import pickle
import typing

import numpy
import pytest

from vexo_core.schema import Chunk
from vexo_inference.component import EMComponent
from vexo_inference.em_invoker import BaseEMInvoker, HashingEMInvoker
from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker
from vexo_retrieval.reranker.similarity_based_reranker import SimilarityBasedReranker
from vexo_retrieval.reranker.similarity_reranker import SimilarityReranker

QUERY_MESSAGE = "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry."
CONTENT_MESSAGE = "The chunk content for similarity reranker must be a `str`. Pass chunks with text content and retry."
CALLABLE_MESSAGE = "similarity_func must be a callable. Pass a callable and retry."
DEPRECATION = "SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8."


class Scripted(BaseEMInvoker):
    """Vectors from a table (unknown texts get [0, 0]); records each call; optional delay."""

    def __init__(self, table=None, delay=0.0, short_by=0, none_for=()):
        super().__init__(model_id="scripted")
        self.table = table or {}
        self.delay = delay
        self.short_by = short_by
        self.none_for = set(none_for)
        self.calls = []

    async def invoke(self, content):
        self.calls.append(content)
        if self.delay:
            await asyncio.sleep(self.delay)
        if isinstance(content, list):
            vectors = [self.table.get(t, [0.0, 0.0]) for t in content]
            return vectors[: len(vectors) - self.short_by]
        return None if content in self.none_for else self.table.get(content, [0.0, 0.0])

    async def _embed(self, contents):  # not reached: invoke is overridden
        raise AssertionError


def chunk(id, content=None):
    return Chunk(id=id, content=id if content is None else content, score=0.25)


def run(coro):
    return asyncio.run(coro)


TABLE = {"q": [1.0, 0.0], "near": [0.9, 0.1], "mid": [0.5, 0.5], "far": [0.0, 1.0], "same": [0.5, 0.5]}


def test_shape():
    assert SimilarityReranker.__bases__ == (EMComponent, BaseReranker)
    assert SimilarityBasedReranker.__bases__ == (SimilarityReranker,)
    assert typing.get_type_hints(SimilarityReranker.__init__)["similarity_func"] is not None
    assert [p.name for p in inspect.signature(SimilarityReranker).parameters.values()] == ["em_invoker", "similarity_func"]
    r = SimilarityReranker(Scripted())
    assert (r.similarity_func, r._query, r._query_embedding) == (None, None, None)
    assert isinstance(r._query_lock, asyncio.Lock)
    assert SimilarityReranker(Scripted())._query_lock is not r._query_lock
    assert inspect.ismethod(SimilarityBasedReranker.from_config)


def test_ranks_by_similarity_and_keeps_the_callers_chunks():
    em = Scripted(TABLE)
    chunks = [chunk("far"), chunk("mid"), chunk("near"), chunk("same")]
    out = run(SimilarityReranker(em).rerank(chunks, "q"))
    assert [c.id for c in out] == ["near", "mid", "same", "far"]  # equal scores keep input order
    assert all(any(o is c for c in chunks) for o in out) and out is not chunks
    assert [c.score for c in chunks] == [0.25] * 4
    assert em.calls == ["q", ["far", "mid", "near", "same"]]


def test_real_embedding_model_ranks_the_topical_chunk_first():
    chunks = [
        Chunk(id="sea", content="whales sing songs deep in the ocean"),
        Chunk(id="cat", content="cats purr and sleep on warm windows"),
        Chunk(id="sky", content="stars shine over the quiet desert night"),
    ]
    out = run(SimilarityReranker(HashingEMInvoker()).rerank(chunks, "why do cats purr"))
    assert out[0].id == "cat" and len(out) == 3


def test_query_embedding_is_cached_per_text():
    em = Scripted(TABLE)
    r = SimilarityReranker(em)
    chunks = [chunk("near"), chunk("far")]
    run(r.rerank(chunks, "q"))
    run(r.rerank(chunks, "q"))
    run(r.rerank(chunks, " q"))  # differs by a blank: a new query, embedded unstripped
    assert [c for c in em.calls if not isinstance(c, list)] == ["q", " q"]
    assert r._query == " q"


class CaseBlind(str):
    """A caller's str that compares without regard to case."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    def __ne__(self, other):
        return not self == other

    __hash__ = str.__hash__


@pytest.mark.parametrize("first, second", [(CaseBlind("Q"), "q"), ("Q", CaseBlind("q"))], ids=["cached", "new"])
def test_cache_key_is_the_exact_text(first, second):
    """Another text is embedded anew, whatever the equality of a str subclass says."""
    em = Scripted({"Q": [0.0, 1.0], "q": [1.0, 0.0], "near": [0.9, 0.1], "far": [0.1, 0.9]})
    r = SimilarityReranker(em)
    chunks = [chunk("near"), chunk("far")]
    assert [c.id for c in run(r.rerank(chunks, first))] == ["far", "near"]
    assert [c.id for c in run(r.rerank(chunks, second))] == ["near", "far"]
    assert [c for c in em.calls if not isinstance(c, list)] == ["Q", "q"]


def test_concurrent_calls_with_one_new_query_embed_it_once():
    em = Scripted(TABLE, delay=0.01)
    r = SimilarityReranker(em)
    chunks = [chunk("near"), chunk("far")]

    async def go():
        return await asyncio.gather(*(r.rerank(chunks, "q") for _ in range(5)))

    results = run(go())
    assert all([c.id for c in res] == ["near", "far"] for res in results)
    assert [c for c in em.calls if not isinstance(c, list)] == ["q"]
    assert sum(isinstance(c, list) for c in em.calls) == 5


def test_each_call_under_its_own_event_loop():
    """A host that runs its calls under a new event loop each time: the query lock that
    calls of an earlier loop waited on does not fail the calls of the next."""
    em = Scripted(TABLE, delay=0.01)
    r = SimilarityReranker(em)
    chunks = [chunk("near"), chunk("far")]

    async def go():
        return await asyncio.gather(r.rerank(chunks, "q"), r.rerank(chunks, "far"))

    for _ in range(3):
        assert [[c.id for c in res] for res in run(go())] == [["near", "far"], ["far", "near"]]
    assert not r._query_lock.locked()


def test_empty_list_costs_nothing():
    em = Scripted(TABLE)
    chunks = []
    out = run(SimilarityReranker(em).rerank(chunks, "q"))
    assert out == [] and out is not chunks and em.calls == []


def test_single_chunk_is_embedded():
    em = Scripted(TABLE)
    chunks = [chunk("near")]
    out = run(SimilarityReranker(em).rerank(chunks, "q"))
    assert out == chunks and out is not chunks and len(em.calls) == 2


def test_custom_similarity_is_called_per_chunk_query_first():
    em = Scripted(TABLE)
    seen = []

    def sim(a, b):
        seen.append((a, b))
        return -b[0]

    r = SimilarityReranker(em, similarity_func=sim)
    r._calculate_similarities = lambda *a: pytest.fail("batch similarity used")
    out = run(r.rerank([chunk("near"), chunk("far"), chunk("mid")], "q"))
    assert [c.id for c in out] == ["far", "mid", "near"]
    assert seen == [([1.0, 0.0], TABLE["near"]), ([1.0, 0.0], TABLE["far"]), ([1.0, 0.0], TABLE["mid"])]


def test_batch_similarity_is_called_once():
    em = Scripted(TABLE)
    r = SimilarityReranker(em)
    calls = []
    r._calculate_similarities = lambda qv, vs: calls.append((qv, vs)) or [0.1, 0.9]
    out = run(r.rerank([chunk("a"), chunk("b")], "q"))
    assert [c.id for c in out] == ["b", "a"] and calls == [([1.0, 0.0], [[0.0, 0.0], [0.0, 0.0]])]


@pytest.mark.parametrize("query", ["", "   ", None, 5, b"q"])
def test_direct_hook_checks_the_query(query):
    with pytest.raises(RetrievalValueError) as info:
        run(SimilarityReranker(Scripted())._rerank([chunk("a")], query))
    assert info.value.message == QUERY_MESSAGE


def test_non_text_content_is_refused_before_any_request():
    em = Scripted(TABLE)
    bad = Chunk(id="img", content=b"\x89PNG")
    with pytest.raises(RetrievalValueError) as info:
        run(SimilarityReranker(em).rerank([chunk("near"), bad], "q"))
    assert info.value.message == CONTENT_MESSAGE and em.calls == []


def test_fewer_vectors_than_texts_is_a_value_error():
    with pytest.raises(ValueError) as info:
        run(SimilarityReranker(Scripted(TABLE, short_by=1)).rerank([chunk("near"), chunk("far")], "q"))
    assert not isinstance(info.value, RetrievalValueError)


def test_failed_chunk_embedding_keeps_the_new_query_cached():
    em = Scripted(TABLE, short_by=1)
    r = SimilarityReranker(em)
    with pytest.raises(ValueError):
        run(r.rerank([chunk("near"), chunk("far")], "q"))
    em.short_by = 0
    run(r.rerank([chunk("near"), chunk("far")], "q"))
    assert [c for c in em.calls if not isinstance(c, list)] == ["q"]


def test_failed_query_embedding_leaves_the_cache():
    class Failing(Scripted):
        async def invoke(self, content):
            if content == "bad":
                raise ConnectionError("down")
            return await super().invoke(content)

    r = SimilarityReranker(Failing(TABLE))
    run(r.rerank([chunk("near")], "q"))
    with pytest.raises(ConnectionError):
        run(r.rerank([chunk("near")], "bad"))
    assert r._query == "q" and r._query_embedding == [1.0, 0.0]
    assert not r._query_lock.locked()


def test_none_query_embedding_is_never_cached():
    em = Scripted(TABLE, none_for={"void"})
    r = SimilarityReranker(em, similarity_func=lambda a, b: 0.0)
    run(r.rerank([chunk("near")], "q"))
    for _ in range(2):  # each call asks again: nothing inconsistent is left behind
        run(r.rerank([chunk("near"), chunk("far")], "void"))
    assert [c for c in em.calls if not isinstance(c, list)] == ["q", "void", "void"]
    assert r._query == "q" and r._query_embedding == [1.0, 0.0]


def test_inconsistent_cache_is_reported():
    r = SimilarityReranker(Scripted(TABLE))
    r._query = "q"
    with pytest.raises(RetrievalRuntimeError) as info:
        run(r.rerank([chunk("near")], "q"))
    assert info.value.message == "The query embedding cache is inconsistent. Clear the cache and retry."
    assert not r._query_lock.locked()


def test_cancellation_releases_the_lock():
    em = Scripted(TABLE, delay=5)
    r = SimilarityReranker(em)

    async def go():
        task = asyncio.ensure_future(r.rerank([chunk("near")], "q"))
        await asyncio.sleep(0.05)
        assert r._query_lock.locked()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not r._query_lock.locked()

    run(go())


@pytest.mark.parametrize("func", [3, "f"])
def test_non_callable_similarity_is_refused(func):
    with pytest.raises(RetrievalValueError) as info:
        SimilarityReranker(Scripted(), similarity_func=func)
    assert info.value.message == CALLABLE_MESSAGE


def test_unorderable_scores_are_a_type_error():
    r = SimilarityReranker(Scripted(TABLE), similarity_func=lambda a, b: object())
    with pytest.raises(TypeError):
        run(r.rerank([chunk("near"), chunk("far")], "q"))


NAN = math.nan


@pytest.mark.parametrize(
    "scores, order",
    [
        ([0.1, NAN, 0.9, 0.5], ["c2", "c3", "c0", "c1"]),
        ([NAN, 0.2, NAN, 0.7], ["c3", "c1", "c0", "c2"]),
        ([0.3, 0.8, NAN], ["c1", "c0", "c2"]),
        ([1, NAN, 3, 2], ["c2", "c3", "c0", "c1"]),
        ([numpy.float32(0.1), numpy.float32(NAN), numpy.float32(0.9), numpy.float32(0.5)], ["c2", "c3", "c0", "c1"]),
        ([NAN, NAN], ["c0", "c1"]),
    ],
    ids=["floats", "two-nans", "nan-last-already", "ints", "numpy-float32", "all-nan"],
)
def test_nan_scores_go_last_and_leave_the_others_ordered(scores, order):
    chunks = [chunk(f"c{i}") for i in range(len(scores))]
    em = Scripted({"q": [1.0], **{c.id: [float(i)] for i, c in enumerate(chunks)}})
    r = SimilarityReranker(em, similarity_func=lambda q, v: scores[int(v[0])])
    assert [c.id for c in run(r.rerank(chunks, "q"))] == order


def test_deprecated_default_ranks_a_nan_vector_last():
    em = Scripted({"q": [1.0, 0.0], "nan": [math.nan, 1.0], "near": [1.0, 0.1], "far": [0.1, 1.0]})
    out = run(SimilarityBasedReranker(em).rerank([chunk("far"), chunk("nan"), chunk("near")], "q"))
    assert [c.id for c in out] == ["near", "far", "nan"]


# --------------------------------------------------------------------------- deprecated name


def test_deprecated_construction_warns_once_each(caplog):
    caplog.set_level(logging.WARNING)
    SimilarityBasedReranker(Scripted())
    SimilarityBasedReranker(embeddings=Scripted())
    assert [r.getMessage() for r in caplog.records] == [DEPRECATION, DEPRECATION]


def test_deprecated_refuses_none(caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(RetrievalValueError) as info:
        SimilarityBasedReranker(Scripted(), None)
    assert info.value.message == CALLABLE_MESSAGE and caplog.records == []


def test_default_similarity_is_one_minus_cosine_distance():
    em = Scripted({"q": [1.0, 0.0], "same": [2.0, 0.0], "orth": [0.0, 3.0], "half": [1.0, 1.0], "zero": [0.0, 0.0]})
    r = SimilarityBasedReranker(em)
    r._calculate_similarities = lambda *a: pytest.fail("batch similarity used")
    f = r.similarity_func
    assert math.isclose(f([1.0, 0.0], [2.0, 0.0]), 1.0)
    assert math.isclose(f([1.0, 0.0], [0.0, 3.0]), 0.0, abs_tol=1e-12)
    assert f([0.0, 0.0], [1.0, 0.0]) == 0.0  # no direction: no similarity
    assert SimilarityBasedReranker(em).similarity_func is f  # made once, shared
    out = run(r.rerank([chunk("orth"), chunk("zero"), chunk("half"), chunk("same")], "q"))
    assert [c.id for c in out] == ["same", "half", "orth", "zero"]


COPIERS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    **{f"pickle{p}": (lambda p: lambda o: pickle.loads(pickle.dumps(o, p)))(p) for p in range(2, pickle.HIGHEST_PROTOCOL + 1)},
}


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("make", [SimilarityReranker, SimilarityBasedReranker], ids=["current", "deprecated-default"])
def test_copies_and_pickles_rerank_like_the_original(make, copier):
    # The deprecated default similarity is a function of the module: a pickled
    # reranker finds it again by name, as it would find a module-level def.
    original = make(HashingEMInvoker())
    chunks = [Chunk(id=i, content=text) for i, text in [("a", "desert stars"), ("b", "ocean whales"), ("c", "whale songs")]]
    copied = copier(original)
    assert copied.similarity_func is original.similarity_func
    assert [c.id for c in run(copied.rerank(chunks, "whales in the ocean"))] == ["b", "c", "a"]
    assert [c.id for c in run(original.rerank(chunks, "whales in the ocean"))] == ["b", "c", "a"]


def test_from_config(caplog):
    caplog.set_level(logging.WARNING)
    r = SimilarityBasedReranker.from_config("local/hashing-64")
    assert isinstance(r.em_invoker, HashingEMInvoker) and len(caplog.records) == 1
    mine = lambda a, b: 1.0  # noqa: E731
    assert SimilarityBasedReranker.from_config("local/hashing-64", similarity_func=mine).similarity_func is mine

    class Sub(SimilarityBasedReranker):
        pass

    assert type(Sub.from_config("local/hashing-64", None, None)) is Sub
    with pytest.raises(TypeError):
        SimilarityBasedReranker.from_config("local/hashing-64", embeddings=Scripted())
    with pytest.raises(TypeError):
        SimilarityBasedReranker.from_config("local/hashing-64", unknown=1)
    with pytest.raises(ValueError):
        SimilarityBasedReranker.from_config("nowhere/model")
    out = run(r.rerank([Chunk(id="a", content="ocean whales"), Chunk(id="b", content="desert stars")], "whales"))
    assert out[0].id == "a"
