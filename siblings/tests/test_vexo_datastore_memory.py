import math

import pytest

from asyncio import run
from vexo_core.schema import Chunk
from vexo_datastore.constants import DEFAULT_TOP_K
from vexo_datastore.core.filters import filter as F
from vexo_datastore.core.filters import in_
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_datastore.data_store.in_memory import InMemoryDataStore, StoreCall
from vexo_datastore.exceptions import CapabilityNotRegisteredError
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.schema import Attachment

TEXTS = {
    "c1": "The cat sat on the mat.",
    "c2": "Dogs chase the cat around the garden.",
    "c3": "Quantum physics explains the atom.",
    "c4": "A mat for yoga practice.",
}


@pytest.fixture
def chunks():
    return [Chunk(id=i, content=t, metadata={"n": n}) for n, (i, t) in enumerate(TEXTS.items())]


@pytest.fixture
def store(chunks):
    return InMemoryDataStore(chunks=chunks, em_invoker=HashingEMInvoker())


def bm25(query, docs, k1=1.5, b=0.75):
    """Reference BM25 over the same tokenizer, written out from the formula."""
    import re

    tok = lambda s: re.findall(r"\w+", s.casefold())
    tokenised = {i: tok(t) for i, t in docs.items()}
    avg = sum(len(t) for t in tokenised.values()) / len(tokenised)
    scores = {}
    for i, words in tokenised.items():
        total = 0.0
        hit = False
        for term in dict.fromkeys(tok(query)):
            tf = words.count(term)
            if not tf:
                continue
            hit = True
            df = sum(term in w for w in tokenised.values())
            idf = math.log(1 + (len(docs) - df + 0.5) / (df + 0.5))
            total += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * len(words) / avg))
        if hit:
            scores[i] = total
    return sorted(scores.items(), key=lambda e: e[1], reverse=True)


def test_capabilities_and_handles(chunks):
    full = InMemoryDataStore(chunks=chunks, em_invoker=HashingEMInvoker())
    assert full.registered_capabilities == [CapabilityType.VECTOR, CapabilityType.FULLTEXT, CapabilityType.HYBRID]
    assert str(full.registered_capabilities) == "['vector', 'fulltext', 'hybrid']"
    text_only = InMemoryDataStore(chunks=chunks)
    assert text_only.registered_capabilities == [CapabilityType.FULLTEXT]
    assert CapabilityType.VECTOR not in text_only.registered_capabilities
    assert not hasattr(text_only, "vector")
    with pytest.raises(CapabilityNotRegisteredError, match="vector capability is not registered"):
        text_only.vector
    with pytest.raises(ValueError, match="needs an em_invoker"):
        InMemoryDataStore(capabilities=["vector"])
    with pytest.raises(ValueError, match="Unknown capability"):
        InMemoryDataStore(capabilities=["graph-ish"])
    assert isinstance(full, BaseDataStore)
    assert full.vector.em_invoker is full.em_invoker


def test_fulltext_is_bm25(store):
    results = run(store.fulltext.retrieve(query="the cat mat"))
    expected = bm25("the cat mat", TEXTS)
    assert [c.id for c in results] == [i for i, _ in expected]
    for chunk, (_, score) in zip(results, expected):
        assert chunk.score == pytest.approx(score)
    # Only chunks that share a term are returned; no word characters finds nothing.
    assert [c.id for c in run(store.fulltext.retrieve(query="quantum"))] == ["c3"]
    assert run(store.fulltext.retrieve(query="?!")) == []


def test_filter_only_listing_keeps_insertion_order_and_default_limit():
    many = [Chunk(id=f"d{i}", content="x", metadata={"even": i % 2 == 0}) for i in range(25)]
    store = InMemoryDataStore(chunks=many)
    listed = run(store.fulltext.retrieve(filters=F.eq("even", True)))
    assert [c.id for c in listed] == [f"d{i}" for i in range(0, 25, 2)][:DEFAULT_TOP_K]
    assert all(c.score is None for c in listed)
    assert len(run(store.fulltext.retrieve())) == DEFAULT_TOP_K
    limited = run(store.fulltext.retrieve(filters=F.eq("even", True), options=QueryOptions(limit=3)))
    assert [c.id for c in limited] == ["d0", "d2", "d4"]
    assert run(store.fulltext.retrieve(options=QueryOptions(limit=0))) == []
    assert [c.id for c in run(store.fulltext.retrieve(filters=in_("_id", ["d7", "d3"])))] == ["d3", "d7"]


def test_vector_search_ranks_by_cosine(store):
    results = run(store.vector.retrieve(query="The cat sat on the mat."))
    assert results[0].id == "c1"
    assert results[0].score == pytest.approx(1.0)
    scores = [c.score for c in results]
    assert scores == sorted(scores, reverse=True)
    # The ranking is the cosine of the invoker's own vectors.
    invoker = HashingEMInvoker()
    query = invoker.embed_sync("cat on a mat")
    expected = sorted(
        ((i, sum(a * b for a, b in zip(query, invoker.embed_sync(t)))) for i, t in TEXTS.items()),
        key=lambda e: e[1],
        reverse=True,
    )
    got = run(store.vector.retrieve(query="cat on a mat"))
    assert [c.id for c in got] == [i for i, _ in expected]
    assert [c.score for c in got] == pytest.approx([score for _, score in expected])


def test_retrieve_by_vector_and_dimension_check(store):
    vector = HashingEMInvoker().embed_sync("Quantum physics explains the atom.")
    top = run(store.vector.retrieve_by_vector(vector=vector, options=QueryOptions(limit=1)))
    assert [c.id for c in top] == ["c3"]
    with pytest.raises(ValueError, match="dimensions"):
        run(store.vector.retrieve_by_vector(vector=[1.0, 0.0]))
    with pytest.raises(TypeError):
        run(store.vector.retrieve_by_vector(vector="abc"))
    with pytest.raises(TypeError):
        run(store.vector.retrieve_by_vector(vector=[1.0, True]))


@pytest.mark.parametrize("scale", [1e200, 1e-200, 2.0**-1060])
def test_cosine_of_very_large_or_small_vectors_is_the_cosine_of_their_direction(store, scale):
    # Squares of such components overflow or underflow; the ranking must not collapse.
    vector = HashingEMInvoker().embed_sync("the cat on a mat")
    plain = run(store.vector.retrieve_by_vector(vector=vector))
    scaled = run(store.vector.retrieve_by_vector(vector=[v * scale for v in vector]))
    assert [c.id for c in scaled] == [c.id for c in plain]
    assert [c.score for c in scaled] == pytest.approx([c.score for c in plain])
    assert plain[0].score > 0.5


def test_hybrid_is_reciprocal_rank_fusion(store):
    query = "cat on the mat"
    vector_rank = [c.id for c in run(store.vector.retrieve(query=query, options=QueryOptions(limit=100)))]
    text_rank = [c.id for c in run(store.fulltext.retrieve(query=query, options=QueryOptions(limit=100)))]
    expected = {}
    for ranking in (vector_rank, text_rank):
        for rank, chunk_id in enumerate(ranking, start=1):
            expected[chunk_id] = expected.get(chunk_id, 0.0) + 1 / (60 + rank)
    got = run(store.hybrid.retrieve(query=query))
    assert {c.id: c.score for c in got} == pytest.approx(expected)
    assert [c.score for c in got] == sorted((c.score for c in got), reverse=True)


@pytest.mark.parametrize("capability", ["vector", "fulltext", "hybrid"])
def test_filters_apply_before_ranking(store, capability):
    results = run(getattr(store, capability).retrieve(query="the cat", filters=F.gte("metadata.n", 1)))
    assert results and all(c.metadata["n"] >= 1 for c in results)
    parents = run(getattr(store, capability).retrieve(query="the cat", filters=in_("_id", ["c2"])))
    assert [c.id for c in parents] == ["c2"]


def test_results_are_copies(chunks):
    store = InMemoryDataStore(chunks=chunks)
    chunks[0].metadata["n"] = 99  # changing the caller's chunk after adding it changes nothing
    first = run(store.fulltext.retrieve(query="cat"))
    first[0].metadata["n"] = -1
    first[0].score = 123.0
    second = run(store.fulltext.retrieve(query="cat"))
    assert second[0].metadata["n"] == 0
    assert second[0].score != 123.0
    assert second[0] is not first[0]


def test_calls_record_exactly_what_was_passed(store):
    options = QueryOptions(limit=2)
    run(store.fulltext.retrieve(filters=None, options=options, threshold=0.8))
    run(store.vector.retrieve(query="cat", filters=None, options=None, custom="x"))
    assert store.calls == [
        StoreCall("fulltext", "retrieve", {"filters": None, "options": options, "threshold": 0.8}),
        StoreCall("vector", "retrieve", {"query": "cat", "filters": None, "options": None, "custom": "x"}),
    ]
    assert "query" not in store.calls[0].kwargs
    assert store.calls[0].kwargs["options"] is options


def test_lazy_embedding_happens_once(chunks):
    invoker = HashingEMInvoker()
    store = InMemoryDataStore(chunks=chunks, em_invoker=invoker)
    assert invoker.calls == []
    run(store.vector.retrieve(query="cat"))
    run(store.hybrid.retrieve(query="mat"))
    batches = [call for call in invoker.calls if isinstance(call, list)]
    assert len(batches) == 1 and len(batches[0]) == len(chunks)
    run(store.add_chunks([Chunk(id="c5", content="cat cat cat")]))
    run(store.vector.retrieve(query="cat"))
    batches = [call for call in invoker.calls if isinstance(call, list)]
    assert batches[-1] == ["cat cat cat"]


def test_order_by_then_limit(store):
    ordered = run(store.fulltext.retrieve(query="the", options=QueryOptions(order_by="metadata.n", order_desc=True, limit=2)))
    assert [c.metadata["n"] for c in ordered] == [2, 1]
    store.add_chunks_sync([Chunk(id="odd", content="the odd one", metadata={"n": "text"})])
    with pytest.raises(ValueError, match="Cannot order"):
        run(store.fulltext.retrieve(query="the", options=QueryOptions(order_by="n")))


def test_bytes_content_and_attachments():
    image = Attachment.from_bytes(b"\x89PNG\r\n\x1a\nfake-image-bytes")
    other = b"\x89PNG\r\n\x1a\nanother-image"
    chunks = [
        Chunk(id="img1", content=image.data),
        Chunk(id="img2", content=other),
        Chunk(id="txt", content="a picture of a cat"),
    ]
    text_only = InMemoryDataStore(chunks=chunks, em_invoker=HashingEMInvoker())
    assert [c.id for c in run(text_only.vector.retrieve(query="cat"))] == ["txt"]
    multimodal = InMemoryDataStore(chunks=chunks, em_invoker=HashingEMInvoker(supported_attachments={"image"}))
    top = run(multimodal.vector.retrieve(query=image, options=QueryOptions(limit=1)))
    assert top[0].id == "img1" and top[0].score == pytest.approx(1.0)
    with pytest.raises(ValueError, match="does not embed"):
        run(text_only.vector.retrieve(query=image))


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda s: s.fulltext.retrieve(query=3), TypeError),
        (lambda s: s.fulltext.retrieve(filters={"key": "a"}), TypeError),
        (lambda s: s.fulltext.retrieve(options={"limit": 3}), TypeError),
        (lambda s: s.vector.retrieve(query=None), TypeError),
        (lambda s: s.vector.retrieve(), TypeError),
        (lambda s: s.vector.retrieve(query=["a", "b"]), TypeError),
        (lambda s: s.hybrid.retrieve(query=("a",)), TypeError),
        (lambda s: s.vector.retrieve(query="x", filters=F.eq("a", 1).model_copy(update={"operator": "in"})), ValueError),
    ],
)
def test_bad_input_raises_clear_errors(store, call, error):
    with pytest.raises(error):
        run(call(store))


def test_add_chunks_refuses_non_chunks():
    store = InMemoryDataStore()
    with pytest.raises(TypeError):
        store.add_chunks_sync(["plain text"])
    with pytest.raises(TypeError):
        store.add_chunks_sync("plain text")
    store.add_chunks_sync([Chunk(id="a", content="x"), Chunk(id="a", content="y")])
    assert [c.content for c in store.get_chunks()] == ["x", "y"]  # duplicate ids are kept


@pytest.mark.parametrize(
    "setting",
    [
        {"bm25_k1": math.nan},
        {"bm25_k1": math.inf},
        {"bm25_b": math.nan},
        {"bm25_k1": 10**400},
        {"hybrid_weights": (math.nan, 1.0)},
        {"hybrid_weights": (1.0, math.inf)},
    ],
)
def test_ranking_parameters_that_are_not_finite_are_refused(chunks, setting):
    # They would turn every score into nan or inf and leave the order arbitrary.
    with pytest.raises(ValueError):
        InMemoryDataStore(chunks=chunks, em_invoker=HashingEMInvoker(), **setting)
