"""The FlagEmbedding reranker: a fake ``FlagEmbedding`` module for the unit tests,
and the real package on a tiny model built at test time."""

from __future__ import annotations

import asyncio
import inspect
import math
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
    "scores, order",
    [([0.1, math.nan, 0.9], ["c", "a", "b"]), ([math.nan, 2.0, math.nan], ["b", "a", "c"])],
    ids=["middle", "ends"],
)
def test_nan_scores_go_last(fake_flag, scores, order):
    fake_flag.scorer = staticmethod(lambda pairs: scores)
    chunks = [chunk("a", "1"), chunk("b", "2"), chunk("c", "3")]
    assert [c.id for c in run(FlagEmbeddingReranker("p").rerank(chunks, "q"))] == order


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


# The real package, on a model made here: a tiny cross-encoder with random
# weights and a WordPiece vocabulary of the words below, saved to a directory
# the package loads from. Nothing is downloaded.

QUERIES = ["why do cats purr", "where do stars shine at night"]
TEXTS = [
    "stars over the desert",
    "cats purr when content",
    "dogs bark at night",
    "the sky is blue",
    "why the moon shines",
]


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    """The path of the saved model and the package's ``FlagReranker``, with the
    hub kept offline for the whole module."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HF_HUB_OFFLINE", "1")
        mp.setenv("TRANSFORMERS_OFFLINE", "1")
        flag = pytest.importorskip("FlagEmbedding", reason="the optional package FlagEmbedding is not installed here")
        import huggingface_hub.constants
        import torch
        from transformers import BertConfig, BertForSequenceClassification, BertTokenizerFast

        # The hub reads the variables once, when first imported.
        mp.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True)
        path = tmp_path_factory.mktemp("tiny-cross-encoder")
        words = sorted({w for text in QUERIES + TEXTS for w in text.split()})
        (path / "vocab.txt").write_text("\n".join(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", *words]) + "\n")
        tokenizer = BertTokenizerFast.from_pretrained(path)
        assert tokenizer.unk_token_id not in tokenizer(" ".join(words))["input_ids"]
        config = BertConfig(
            vocab_size=tokenizer.vocab_size,
            hidden_size=16,
            num_hidden_layers=1,
            num_attention_heads=2,
            intermediate_size=32,
            max_position_embeddings=64,
            num_labels=1,
            # Wide enough for the random scores to differ clearly.
            initializer_range=0.2,
        )
        torch.manual_seed(6)
        BertForSequenceClassification(config).save_pretrained(path)
        tokenizer.save_pretrained(path)
        yield str(path), flag.FlagReranker


@pytest.fixture(scope="module")
def real_reranker(tiny_model):
    path, _ = tiny_model
    return FlagEmbeddingReranker(path)


@pytest.fixture(scope="module")
def package_order(tiny_model):
    """For each query, the ids of ``text_chunks()`` in the order of the scores that a
    ``FlagReranker`` of its own, loaded with the reranker's defaults, gives their pairs."""
    path, flag_reranker = tiny_model
    model = flag_reranker(path, use_fp16=True)
    orders = {}
    for query in QUERIES:
        scores = model.compute_score([(query, text) for text in TEXTS])
        assert len(set(scores)) == len(scores), scores  # a strict order to compare with
        orders[query] = [str(i) for i in sorted(range(len(TEXTS)), key=lambda i: -scores[i])]
    # Neither the input order nor one order for every query.
    assert [str(i) for i in range(len(TEXTS))] not in orders.values()
    assert len({tuple(order) for order in orders.values()}) == len(QUERIES)
    return orders


def text_chunks():
    return [Chunk(id=str(i), content=text, score=0.5) for i, text in enumerate(TEXTS)]


@pytest.mark.parametrize("query", QUERIES)
def test_real_package_orders_by_its_scores(tiny_model, real_reranker, package_order, query):
    assert isinstance(real_reranker.reranker, tiny_model[1])
    chunks = text_chunks()
    given = list(chunks)
    out = run(real_reranker.rerank(chunks, query))
    assert [c.id for c in out] == package_order[query]
    assert all(any(c is g for g in given) for c in out)  # the caller's own chunks
    assert all(a is b for a, b in zip(chunks, given)) and [c.score for c in chunks] == [0.5] * len(chunks)


def test_real_package_scoring_error_leaves_the_model_usable(real_reranker, package_order):
    # The package's tokenizer refuses bytes content (a media chunk).
    query = QUERIES[0]
    chunks = [*text_chunks(), Chunk(id="png", content=b"\x89PNG")]
    given = list(chunks)
    with pytest.raises(TypeError):
        run(real_reranker.rerank(chunks, query))
    assert all(a is b for a, b in zip(chunks, given)) and len(chunks) == len(given)
    assert [c.id for c in run(real_reranker.rerank(text_chunks(), query))] == package_order[query]


def test_real_package_load_failure(tiny_model, tmp_path):
    # A directory without a model: the package's error, raised offline at construction.
    with pytest.raises(OSError):
        FlagEmbeddingReranker(str(tmp_path / "missing"))
