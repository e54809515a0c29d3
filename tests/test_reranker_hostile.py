"""Hostile input at the rerankers' entries, one fresh interpreter per group.

A case names the exception it must raise, "ok" (must return) or "any" (must
only end in a Python exception or a result): never a crash of the interpreter.
"""

from __future__ import annotations

import os

import pytest

from hostile import mismatches, program

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

PRELUDE = r'''
import asyncio, math, sys, types, importlib.machinery
from types import SimpleNamespace as NS
from vexo_core.schema import Chunk
from vexo_inference.em_invoker import BaseEMInvoker
from vexo_inference.dm_invoker import CallableDMInvoker
from vexo_inference.schema import ScoreAnswer, DMQuestionType
from vexo_retrieval.reranker import (
    CohereBedrockReranker, DMReranker, FlagEmbeddingReranker, JinaReranker, SimilarityReranker,
    SimilarityBasedReranker, TEIReranker,
)
from vexo_retrieval.reranker.reranker import BaseReranker
from vexo_inference.exceptions.exceptions import BaseInvokerError
from vexo_retrieval.reranker import jina_error_extractor
from vexo_retrieval.reranker._legacy_jina_errors import JinaClientError

class Boom(Exception):
    pass

def go(coro):
    return asyncio.run(coro)

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

def chunks(n):
    return [Chunk(id=f"c{i}", content=f"t{i}") for i in range(n)]

class Echo(BaseReranker):
    async def _rerank(self, chunks, query=None):
        return chunks

class BadIter(list):
    def __iter__(self):
        raise Boom("iter")

class BadClass:
    @property
    def __class__(self):
        raise Boom("class")

class BadStrip(str):
    def strip(self, *a):
        raise Boom("strip")

class OddStrip(str):
    def strip(self, *a):
        return 0

class Vectors(BaseEMInvoker):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer
    async def invoke(self, content):
        return self.answer(content)
    async def _embed(self, contents):
        raise AssertionError

def sim(answer, func=None):
    return SimilarityReranker(Vectors(answer), similarity_func=func)

def py_any(items):
    for x in items:
        if x:
            return True
    return False

class DropsAny(float):
    """A vector entry whose truth test puts a stand-in for the built-in any() in every
    dict that holds it (the library's own copies included, where the collector shows
    them), so the built-in itself is freed."""
    def __bool__(self):
        import builtins, gc
        holders = [d for d in gc.get_objects() if type(d) is dict and d.get("any") is builtins.any]
        for d in holders:
            d["any"] = py_any
        gc.collect()
        return True

def cosine_with_any_dropped():
    import inspect
    similarity = inspect.signature(SimilarityBasedReranker.__init__).parameters["similarity_func"].default
    return round(similarity([DropsAny(1.0)], [2.0]), 6)

class Shrinks(list):
    """Empties the caller's list the first time its scores are read."""

def dm_with(answers):
    return DMReranker(CallableDMInvoker(lambda s, q, h: answers(q)))

class BadGet(dict):
    def get(self, *a):
        raise Boom("get")

class Index:
    def __index__(self):
        raise Boom("index")

jina = JinaReranker(api_key="k")

class Unencodable(type):
    """A metaclass whose classes report a name that is not valid UTF-8."""
    @property
    def __name__(cls):
        return "\ud800"

class OddProviderError(BaseInvokerError, metaclass=Unencodable):
    pass

def fake(name, **attrs):
    m = types.ModuleType(name)
    m.__spec__ = importlib.machinery.ModuleSpec(name, None)
    m.__dict__.update(attrs)
    sys.modules[name] = m

class Client:
    answer = None
    def __init__(self, **kw):
        pass
    def rerank(self, **kw):
        return Client.answer(kw)

fake("cohere", BedrockClientV2=Client)

class Flag:
    scorer = None
    def __init__(self, path, use_fp16=True):
        pass
    def compute_score(self, pairs):
        return Flag.scorer(pairs)

fake("FlagEmbedding", FlagReranker=Flag)

def cohere(answer, fallback=False, items=None):
    Client.answer = staticmethod(answer)
    r = CohereBedrockReranker("m", "a", "s", fallback_to_original=fallback)
    return go(r.rerank(items if items is not None else chunks(3), "q"))

def flag(scorer, items=None):
    Flag.scorer = staticmethod(scorer)
    return go(FlagEmbeddingReranker("p").rerank(items if items is not None else chunks(3), "q"))

def clearing(items, value):
    def answer(*a):
        items.clear()
        return value
    return answer

def rerank_server():
    """The tests' local rerank server (imported when a case first needs it)."""
    sys.path.insert(0, TESTS_DIR)
    import rerank_server
    return rerank_server

def tei(reply, items=None, query="q", **ctor):
    """One rerank by a TEI reranker of a local server answering `reply`."""
    async def rerank():
        async with rerank_server().RerankServer(reply) as server:
            reranker = TEIReranker(server.url(""), **ctor)
            try:
                return await reranker.rerank(items if items is not None else chunks(3), query)
            finally:
                await reranker.close()
    return go(rerank())

def served(**fields):
    """The server's answer: `value` as JSON, or a raw `body`."""
    server = rerank_server()
    return server.Reply(**fields) if "body" in fields else server.json_reply(**fields)

class BadEnds(str):
    def endswith(self, *a):
        raise Boom("endswith")
'''

BASE = [
    ("list whose iter raises", "go(Echo().rerank(BadIter(chunks(2)), 'q'))", "any"),
    ("element whose class raises", "go(Echo().rerank([BadClass()], 'q'))", "any"),
    ("strip raises", "go(Echo().rerank(chunks(2), BadStrip('q')))", "Boom"),
    ("strip gives a number", "go(Echo().rerank(chunks(2), OddStrip('q')))", "RetrievalValueError"),
    ("huge list", "expect(100_000, len(go(Echo().rerank(chunks(100_000), 'q'))))", "ok"),
]

SIMILARITY = [
    ("vectors not a list", "go(sim(lambda c: 5 if isinstance(c, list) else [1.0]).rerank(chunks(2), 'q'))", "TypeError"),
    ("vectors of None", "go(sim(lambda c: [None, None] if isinstance(c, list) else [1.0]).rerank(chunks(2), 'q'))", "TypeError"),
    ("ragged vectors", "go(sim(lambda c: [[1.0], [1.0, 2.0]] if isinstance(c, list) else [1.0]).rerank(chunks(2), 'q'))", "ValueError"),
    ("func raises", "go(sim(lambda c: [[1.0]] * len(c) if isinstance(c, list) else [1.0], lambda a, b: 1 / 0).rerank(chunks(2), 'q'))", "ZeroDivisionError"),
    ("nan scores", "expect(3, len(go(sim(lambda c: [[1.0]] * len(c) if isinstance(c, list) else [1.0], lambda a, b: math.nan).rerank(chunks(3), 'q'))))", "ok"),
    ("scores generator", "go(sim(lambda c: [[1.0]] * len(c) if isinstance(c, list) else [1.0]).rerank(chunks(2), 'q'))", "ok"),
    ("query vector None", "go(sim(lambda c: [[1.0]] * len(c) if isinstance(c, list) else None).rerank(chunks(2), 'q'))", "any"),
    ("deprecated zero vectors", "expect(2, len(go(SimilarityBasedReranker(Vectors(lambda c: [[0.0]] * len(c) if isinstance(c, list) else [0.0])).rerank(chunks(2), 'q'))))", "ok"),
    ("deprecated default with any() dropped while in use", "expect(1.0, cosine_with_any_dropped())", "ok"),
    ("deprecated strings as vectors", "go(SimilarityBasedReranker(Vectors(lambda c: ['ab'] * len(c) if isinstance(c, list) else 'ab')).rerank(chunks(2), 'q'))", "any"),
]

DM = [
    ("answers get raises", "go(dm_with(lambda q: NS(answers=BadGet())).rerank(chunks(2), 'q'))", "any"),
    ("nan grade", "go(dm_with(lambda q: {n: ScoreAnswer.model_construct(score=math.nan) for n in q}).rerank(chunks(2), 'q'))", "RetrievalValueError"),
    ("huge grade", "go(dm_with(lambda q: {n: ScoreAnswer.model_construct(score=10**100) for n in q}).rerank(chunks(2), 'q'))", "RetrievalValueError"),
    ("string grade", "go(dm_with(lambda q: {n: ScoreAnswer.model_construct(score='3') for n in q}).rerank(chunks(2), 'q'))", "TypeError"),
    ("criteria len raises", "DMReranker(CallableDMInvoker(lambda *a: {}), relevance_question=NS(type=DMQuestionType.SCORE, instructions='{document}', criteria=type('S', (list,), {'__len__': lambda s: 1 // 0})(['a', 'b'])))", "ZeroDivisionError"),
    ("5,000 chunks", "expect(10, len(go(dm_with(lambda q: {n: ScoreAnswer(score=i % 5) for i, n in enumerate(q)}).rerank(chunks(5000), 'q'))))", "ok"),
]

JINA = [
    ("index huge", "jina._reorder_chunks(chunks(2), {'results': [{'index': 2**100}]})", "IndexError"),
    ("index huge negative", "jina._reorder_chunks(chunks(2), {'results': [{'index': -2**100}]})", "IndexError"),
    ("index bool", "expect(['c1'], [c.id for c in jina._reorder_chunks(chunks(2), {'results': [{'index': True}]})])", "ok"),
    ("index __index__ raises", "jina._reorder_chunks(chunks(2), {'results': [{'index': Index()}]})", "Boom"),
    ("index float", "jina._reorder_chunks(chunks(2), {'results': [{'index': 1.0}]})", "TypeError"),
    ("results generator", "expect(['c1'], [c.id for c in jina._reorder_chunks(chunks(2), {'results': ({'index': 1} for _ in [0])})])", "ok"),
    ("results None", "jina._reorder_chunks(chunks(2), {'results': None})", "TypeError"),
    ("response a list", "jina._reorder_chunks(chunks(2), [1])", "TypeError"),
    ("top_n a string", "jina.__class__(api_key='k', top_n='3')._build_request_payload(chunks(2), 'q')", "TypeError"),
    ("content missing", "jina._build_request_payload([NS()], 'q')", "AttributeError"),
    ("compat class name not UTF-8", "jina_error_extractor._get_compat_error(JinaClientError, OddProviderError)", "UnicodeEncodeError"),
]

OPTIONAL = [
    ("cohere clears the list", "cohere(lambda kw: clearing(kw['documents'], NS(results=[NS(index=0)]))())", "ok"),
    ("cohere index property raises", "cohere(lambda kw: NS(results=[type('R', (), {'index': property(lambda s: 1 // 0)})()]))", "ZeroDivisionError"),
    ("cohere index huge", "cohere(lambda kw: NS(results=[NS(index=2**80)]))", "IndexError"),
    ("cohere results not iterable", "cohere(lambda kw: NS(results=5))", "TypeError"),
    ("cohere fallback on anything", "expect(3, len(cohere(lambda kw: NS(results=[NS(index=Index())]), fallback=True)))", "ok"),
    ("flag scores generator", "expect(['c2', 'c1', 'c0'], [c.id for c in flag(lambda pairs: (float(i) for i in range(3)))])", "ok"),
    ("flag scorer empties the list", "flag(lambda pairs: clearing(items, [1.0, 2.0, 3.0])(), items := chunks(3))", "ValueError"),
    ("flag nan", "expect(3, len(flag(lambda pairs: [math.nan, 1.0, math.nan])))", "ok"),
    ("flag pairs kept alive", "expect(3, len(flag(lambda pairs: [len(p[1]) for p in pairs])))", "ok"),
]

TEI = [
    ("answer a dict", "tei(served(value={'index': 0}))", "RetrievalRuntimeError"),
    ("answer null", "tei(served(value=None))", "RetrievalRuntimeError"),
    ("entry without index", "tei(served(value=[{'score': 1.0}]))", "RetrievalRuntimeError"),
    ("entry a number", "tei(served(value=[1]))", "RetrievalRuntimeError"),
    ("index huge", "tei(served(value=[{'index': 2**100}]))", "RetrievalRuntimeError"),
    ("index negative", "tei(served(value=[{'index': -1}]))", "RetrievalRuntimeError"),
    ("index text", "tei(served(value=[{'index': '1'}]))", "RetrievalRuntimeError"),
    ("index float", "tei(served(value=[{'index': 1.0}]))", "RetrievalRuntimeError"),
    ("index bool", "expect(['c1'], [c.id for c in tei(served(value=[{'index': True}]))])", "ok"),
    ("body not JSON", "tei(served(body=b'<html>', content_type='text/html'))", "RetrievalRuntimeError"),
    ("JSON nested past the recursion limit", "tei(served(body=b'[' * 100_000 + b']' * 100_000))", "RetrievalRuntimeError"),
    ("200,000 entries", "expect(200_000, len(tei(served(value=[{'index': 0}] * 200_000))))", "ok"),
    ("error status", "tei(served(value=[], status=500))", "RetrievalRuntimeError"),
    ("garbage with the fallback", "expect(['c0', 'c1', 'c2'], [c.id for c in tei(served(value=None), fallback_to_original=True)])", "ok"),
    ("query a list", "tei(served(value=[{'index': 0}]), query=['q'])", "RetrievalValueError"),
    ("content bytes", "tei(served(value=[]), items=[Chunk.model_construct(id='a', content=b'\\xff'), Chunk(id='b', content='x')])", "RetrievalRuntimeError"),
    ("timeout text", "tei(served(value=[]), timeout='x')", "RetrievalRuntimeError"),
    ("password not Latin-1", "tei(served(value=[]), username='u', password='p\\u0394ss')", "RetrievalRuntimeError"),
    ("key with a header injection", "tei(served(value=[]), api_key='k\\r\\nX-Injected: 1')", "RetrievalRuntimeError"),
    ("url a number", "TEIReranker(5)", "AttributeError"),
    ("url whose endswith raises", "TEIReranker(BadEnds('http://h'))", "Boom"),
]

GROUPS = {
    "base": (BASE, "expect(2, len(go(Echo().rerank(chunks(2), 'q'))))"),
    "similarity": (SIMILARITY, "expect(2, len(go(sim(lambda c: [[1.0]] * len(c) if isinstance(c, list) else [1.0]).rerank(chunks(2), 'q'))))"),
    "dm": (DM, "expect(2, len(go(dm_with(lambda q: {n: ScoreAnswer(score=1) for n in q}).rerank(chunks(2), 'q'))))"),
    "jina": (JINA, "expect(['c1', 'c0'], [c.id for c in jina._reorder_chunks(chunks(2), {'results': [{'index': 1}, {'index': 0}]})])"),
    "tei": (TEI, "expect(['c2', 'c1', 'c0'], [c.id for c in tei(served(value=[{'index': 2}, {'index': 1}, {'index': 0}]))])"),
    "optional": (OPTIONAL, "expect(['c2', 'c1', 'c0'], [c.id for c in cohere(lambda kw: NS(results=[NS(index=2), NS(index=1), NS(index=0)]))])"),
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases, sanity = GROUPS[group]
    out = run_py(program(f"TESTS_DIR = {TESTS_DIR!r}\n" + PRELUDE, cases, sanity), timeout=300, flags=("-X", "dev"))
    assert mismatches(out, cases) == []


@pytest.mark.parametrize("kind", ["jina", "tei"])
def test_a_session_is_not_carried_into_another_event_loop(monkeypatch, kind):
    """A host that runs each call under its own event loop: the session of a loop that
    is gone is replaced, not reused (its connections belong to the old loop)."""
    import asyncio

    from rerank_server import ThreadedServer, jina_results, tei_results
    from vexo_core.schema import Chunk
    from vexo_retrieval.reranker import JinaReranker, TEIReranker
    from vexo_retrieval.reranker import jina_reranker as jr

    chunks = [Chunk(id=f"c{i}", content=f"t{i}") for i in range(2)]
    reply = jina_results(1, 0) if kind == "jina" else tei_results(1, 0)
    with ThreadedServer(reply) as server:
        monkeypatch.setattr(jr, "JINA_RERANK_API_URL", server.url("/v1/rerank"))
        reranker = JinaReranker(api_key="k") if kind == "jina" else TEIReranker(server.url())
        sessions = []
        for closes in (True, False):  # asyncio.run closes its loop; a bare loop may stay open
            loop = asyncio.new_event_loop()
            try:
                assert [c.id for c in loop.run_until_complete(reranker.rerank(chunks, "q"))] == ["c1", "c0"]
                sessions.append(reranker._session)
            finally:
                if closes:
                    loop.close()
        last = asyncio.new_event_loop()
        try:
            assert [c.id for c in last.run_until_complete(reranker.rerank(chunks, "q"))] == ["c1", "c0"]
            assert reranker._session is not sessions[-1] and sessions[0] is not sessions[1]
            last.run_until_complete(reranker.close())
        finally:
            last.close()
            loop.run_until_complete(sessions[-1].close())  # its own loop is still there to close it
            loop.close()
