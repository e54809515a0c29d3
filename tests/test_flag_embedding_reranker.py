"""The FlagEmbedding reranker: a fake ``FlagEmbedding`` module for the unit tests,
and one opt-in test of the real package on a model that is already on disk."""

from __future__ import annotations

import asyncio
import inspect
import os
import sys

import pytest

from conftest import install_fake_module
from vexo_core.schema import Chunk, Component
from vexo_retrieval.reranker.flag_embedding_reranker import FlagEmbeddingReranker
from vexo_retrieval.reranker.reranker import BaseReranker


class FakeFlagReranker:
    """Scores each (query, text) pair with ``FakeFlagReranker.scorer(pairs)``."""

    loads: list = []
    scorer = None

    def __init__(self, model_path, use_fp16=False):
        self.model_path = model_path
        self.use_fp16 = use_fp16
        self.calls = []
        FakeFlagReranker.loads.append((model_path, use_fp16))

    def compute_score(self, pairs, *args, **kwargs):
        assert not args and not kwargs
        self.calls.append(pairs)
        return type(self).scorer(pairs)


@pytest.fixture
def fake_flag(monkeypatch):
    install_fake_module(monkeypatch, "FlagEmbedding", FlagReranker=FakeFlagReranker)
    FakeFlagReranker.loads = []
    FakeFlagReranker.scorer = staticmethod(lambda pairs: [float(len(text)) for _, text in pairs])
    return FakeFlagReranker


def run(coro):
    return asyncio.run(coro)


def chunk(id, content):
    return Chunk(id=id, content=content, score=0.1)


def test_construction(fake_flag, monkeypatch):
    inits = []
    monkeypatch.setattr(Component, "__init__", lambda self, **kw: inits.append(kw))
    r = FlagEmbeddingReranker("/models/reranker")
    assert FlagEmbeddingReranker.__bases__ == (BaseReranker,)
    assert fake_flag.loads == [("/models/reranker", True)] and list(vars(r)) == ["reranker"]
    FlagEmbeddingReranker(model_path="p", use_fp16=False)
    assert fake_flag.loads[-1] == ("p", False)
    assert inits == []  # the component initialiser is not run
    with pytest.raises(TypeError):
        FlagEmbeddingReranker("p", device="cpu")
    assert len(fake_flag.loads) == 2  # refused before any load
    assert [p.name for p in inspect.signature(FlagEmbeddingReranker).parameters.values()] == ["model_path", "use_fp16"]


def test_missing_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "FlagEmbedding", None)
    with pytest.raises(ImportError, match="FlagEmbedding"):
        FlagEmbeddingReranker("p")


def test_ranks_by_score_keeping_ties_in_order(fake_flag):
    chunks = [chunk("a", "xx"), chunk("b", "xxxx"), chunk("c", "yy"), chunk("d", "z")]
    r = FlagEmbeddingReranker("p")
    out = run(r.rerank(chunks, " q "))
    assert [c.id for c in out] == ["b", "a", "c", "d"] and out[0] is chunks[1]
    assert r.reranker.calls == [[(" q ", "xx"), (" q ", "xxxx"), (" q ", "yy"), (" q ", "z")]]
    assert all(type(p) is tuple for p in r.reranker.calls[0])
    assert [c.score for c in chunks] == [0.1] * 4


def test_two_chunks(fake_flag):
    fake_flag.scorer = staticmethod(lambda pairs: iter([0.2, 0.9]))  # any iterable of numbers
    chunks = [chunk("a", "1"), chunk("b", "2")]
    assert [c.id for c in run(FlagEmbeddingReranker("p").rerank(chunks, "q"))] == ["b", "a"]


def test_small_lists_skip_the_model(fake_flag):
    r = FlagEmbeddingReranker("p")
    for chunks in ([], [chunk("a", "x")]):
        assert run(r.rerank(chunks, "q")) is chunks
    assert r.reranker.calls == []


@pytest.mark.parametrize(
    "scores, error",
    [([1.0], ValueError), ([1.0, 2.0, 3.0], ValueError), (5.0, TypeError), (["a", 1.0], TypeError)],
    ids=["short", "long", "not-iterable", "unorderable"],
)
def test_bad_scores(fake_flag, scores, error):
    fake_flag.scorer = staticmethod(lambda pairs: scores)
    chunks = [chunk("a", "1"), chunk("b", "2")]
    with pytest.raises(error):
        run(FlagEmbeddingReranker("p").rerank(chunks, "q"))
    assert [c.id for c in chunks] == ["a", "b"]


def test_model_errors_pass_unchanged(fake_flag):
    class ModelError(Exception):
        pass

    def fail(pairs):
        raise ModelError("oom")

    fake_flag.scorer = staticmethod(fail)
    with pytest.raises(ModelError):
        run(FlagEmbeddingReranker("p").rerank([chunk("a", "1"), chunk("b", "2")], "q"))


def test_real_package():
    """Runs only where FlagEmbedding is installed and a local reranker model is named in
    VEXO_FLAG_RERANKER_MODEL (nothing is downloaded at run time)."""
    pytest.importorskip(
        "FlagEmbedding", reason="FlagEmbedding (and torch) are not installed here: the CPU wheel for this Python is not available offline"
    )
    path = os.environ.get("VEXO_FLAG_RERANKER_MODEL")
    if not path or not os.path.isdir(path):
        pytest.skip("no local reranker model: set VEXO_FLAG_RERANKER_MODEL to a model directory")
    r = FlagEmbeddingReranker(path, use_fp16=False)
    chunks = [Chunk(id="sky", content="stars over the desert"), Chunk(id="cat", content="cats purr when content")]
    assert run(r.rerank(chunks, "why do cats purr"))[0].id == "cat"
