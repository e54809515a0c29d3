"""The multimodal vector retriever (vexo_retrieval.retriever.multimodal_vector_retriever)."""

from __future__ import annotations

import asyncio
import inspect

import pytest

from conftest import untyped

from retriever_fixtures import ABSENT, FakeInvoker, ScriptedStore, ids, memory_store, scored
from vexo_core.schema import Chunk
from vexo_core.schema.component import is_main
from vexo_datastore.core.filters import eq
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_inference.schema.attachment import Attachment
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever import MultimodalVectorRetriever, VectorRetriever
from vexo_retrieval.retriever import multimodal_vector_retriever as mm_module


NOT_MULTIMODAL = "The data store is not multimodal. Use a multimodal data store and retry."


ADVICE = ". Use a data store that supports the required capability and retry."


PNG = b"\x89PNG\r\n\x1a\n"


def run(coro):
    return asyncio.run(coro)


def image(tag: str) -> bytes:
    return PNG + tag.encode() * 8


def multimodal_memory_store():
    chunks = [
        Chunk(id="img-cat", content=image("cat"), metadata={"kind": "image"}),
        Chunk(id="img-sea", content=image("sea"), metadata={"kind": "image"}),
        Chunk(id="txt-cat", content="a cat sleeping on a windowsill", metadata={"kind": "text"}),
        Chunk(id="txt-sea", content="waves rolling onto the beach", metadata={"kind": "text"}),
    ]
    return memory_store(chunks, multimodal=True)


def test_not_multimodal_constant():
    assert mm_module.NOT_MULTIMODAL_ERROR == NOT_MULTIMODAL


def test_text_only_store_is_refused_and_a_multimodal_one_accepted():
    with pytest.raises(RetrievalValueError) as info:
        MultimodalVectorRetriever(memory_store())
    assert str(info.value) == NOT_MULTIMODAL
    assert info.value.__cause__ is None and info.value.debug_info is None
    store = multimodal_memory_store()
    assert MultimodalVectorRetriever(store).data_store is store


@pytest.mark.parametrize(
    "invoker",
    [
        ABSENT,
        None,
        object(),
        FakeInvoker(supported=()),
        type("ListKinds", (), {"_supported_attachments": []})(),
        type("FalseKinds", (), {"_supported_attachments": False})(),
    ],
    ids=["no-attribute", "none", "no-supported-attachments", "empty-set", "empty-list", "false"],
)
def test_store_without_media_embedding_is_refused(invoker):
    store = ScriptedStore(capabilities=["vector"], em_invoker=invoker)
    with pytest.raises(RetrievalValueError) as info:
        MultimodalVectorRetriever(store)
    assert str(info.value) == NOT_MULTIMODAL


@pytest.mark.parametrize(
    "kinds",
    [{"image"}, {"anything-at-all"}, ["audio"], frozenset({"video", "document"})],
    ids=["set", "unknown-kind", "list", "frozenset"],
)
def test_any_non_empty_attachment_kinds_are_accepted(kinds):
    store = ScriptedStore(capabilities=["vector"], em_invoker=FakeInvoker(supported=()))
    store.em_invoker._supported_attachments = kinds
    MultimodalVectorRetriever(store)
    assert MultimodalVectorRetriever._validate_store(store) is None


@pytest.mark.parametrize("registered", [[], ["fulltext"], ["hybrid", "fulltext"]])
def test_store_without_vector_gets_the_vector_message_at_construction(registered):
    store = ScriptedStore(capabilities=registered, em_invoker=FakeInvoker())
    listed = "[" + ", ".join(f"'{n}'" for n in registered) + "]"
    with pytest.raises(RetrievalValueError) as info:
        MultimodalVectorRetriever(store)
    assert str(info.value) == (
        f"`data_store` must have vector capability registered. Registered capabilities: {listed}{ADVICE}"
    )
    # On its own, the check answers with its own message.
    with pytest.raises(RetrievalValueError) as info:
        MultimodalVectorRetriever._validate_store(store)
    assert str(info.value) == NOT_MULTIMODAL


@pytest.mark.parametrize("bad", [None, object(), FakeInvoker()], ids=["none", "object", "invoker"])
def test_multimodal_non_store_is_a_type_error(bad):
    with pytest.raises(RetrievalTypeError, match="^The data store is invalid. Pass a valid data store and retry.$"):
        MultimodalVectorRetriever(bad)


def test_construction_uses_this_class_check_not_a_subclass_override():
    calls = []

    class Lenient(MultimodalVectorRetriever):
        @staticmethod
        def _validate_store(data_store):
            calls.append(data_store)

    with pytest.raises(RetrievalValueError, match="not multimodal"):
        Lenient(memory_store())
    assert calls == []


def test_validate_store_is_a_static_method():
    raw = inspect.getattr_static(MultimodalVectorRetriever, "_validate_store")
    assert isinstance(raw, staticmethod)
    assert untyped(MultimodalVectorRetriever._validate_store) == "(data_store)"


def test_text_query_ranks_like_the_stores_own_vector_search():
    store = multimodal_memory_store()
    invoker = store.em_invoker
    got = run(MultimodalVectorRetriever(store).retrieve("cat sleeping"))
    want = run(store.vector.retrieve(query="cat sleeping"))
    assert [(c.id, c.score) for c in got] == [(c.id, c.score) for c in want]
    assert got[0].id == "txt-cat"
    (search,) = [c for c in store.calls if c.method == "retrieve_by_vector"]
    assert search.kwargs == {"vector": invoker.embed_sync("cat sleeping"), "filters": None, "options": None}
    assert "cat sleeping" in invoker.calls


def test_image_query_finds_the_same_image():
    store = multimodal_memory_store()
    query = Attachment.from_bytes(image("sea"))
    got = run(MultimodalVectorRetriever(store).retrieve(query, top_k=2, query_filter=eq("kind", "image")))
    assert ids(got)[0] == "img-sea"
    assert got[0].score == pytest.approx(1.0)
    assert len(got) == 2
    (search,) = [c for c in store.calls if c.method == "retrieve_by_vector"]
    assert search.kwargs["options"] == QueryOptions(limit=2)
    assert search.kwargs["filters"] == eq("kind", "image")


def test_tuple_query_is_one_query_embedded_whole():
    inv = FakeInvoker()
    store = ScriptedStore(scored(0.5), capabilities=["vector"], em_invoker=inv)
    query = ("caption", Attachment.from_bytes(image("x")))
    out = run(MultimodalVectorRetriever(store).retrieve(query))
    assert ids(out) == ["c0"]
    assert len(inv.inputs) == 1 and inv.inputs[0] is query
    assert len(store.calls) == 1


def test_batch_embeds_and_searches_once_per_query_in_order():
    inv = FakeInvoker()
    store = ScriptedStore(
        lambda call: scored(0.9, prefix=f"v{int(call.kwargs['vector'][0])}-"), capabilities=["vector"], em_invoker=inv
    )
    queries = ["a", "bb", "ccc"]
    out = run(MultimodalVectorRetriever(store).retrieve(queries, top_k=5, threshold=0.5))
    assert inv.inputs == queries
    assert [c.method for c in store.calls] == ["retrieve_by_vector"] * 3
    lengths = [len(repr(q)) for q in queries]
    assert [ids(x) for x in out] == [[f"v{n}-0"] for n in lengths]
    assert all(c.kwargs["options"] == QueryOptions(limit=5) for c in store.calls)


def test_empty_batch_never_embeds():
    inv = FakeInvoker()
    store = ScriptedStore(scored(0.5), capabilities=["vector"], em_invoker=inv)
    assert run(MultimodalVectorRetriever(store).retrieve([])) == []
    assert inv.inputs == [] and store.calls == []


def test_search_keywords_order_threshold_and_extras():
    inv = FakeInvoker()
    answer = scored(0.9, None, 0.5, 0.4)
    store = ScriptedStore(answer, capabilities=["vector"], em_invoker=inv)
    f = eq("kind", "image")
    r = MultimodalVectorRetriever(store)
    out = run(r.retrieve("q", f, 3, 0.5, zeta=1, alpha=2))
    assert ids(out) == ["c0", "c2"]
    (call,) = store.calls
    assert list(call.kwargs) == ["vector", "filters", "options", "zeta", "alpha"]
    assert call.kwargs["filters"] is f and call.kwargs["options"] == QueryOptions(limit=3)
    assert call.kwargs["vector"] == [3.0, 1.0]
    # Without a threshold the store's own list comes back.
    assert run(r.retrieve("q")) is answer


@pytest.mark.parametrize("name", ["filters", "options", "vector"])
def test_colliding_extra_keywords_are_type_errors(name):
    store = ScriptedStore(scored(0.5), capabilities=["vector"], em_invoker=FakeInvoker())
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
        run(MultimodalVectorRetriever(store).retrieve("q", **{name: None}))
    assert store.calls == []


def test_query_is_embedded_before_options_are_built_and_the_handle_read_once():
    log = []

    class Counting(ScriptedStore):
        reads = 0

        @property
        def vector(self):
            Counting.reads += 1
            return super().vector

    class Ordered(MultimodalVectorRetriever):
        def _create_query_options(self, top_k):
            log.append("options")
            return super()._create_query_options(top_k)

    store = Counting(lambda call: log.append("search") or scored(0.4), capabilities=["vector"], em_invoker=FakeInvoker(log=log))
    r = Ordered(store)
    Counting.reads = 0
    run(r.retrieve("q", top_k=1))
    assert log == ["invoke", "options", "search"]
    assert Counting.reads == 1
    run(r.retrieve(["a", "b"], top_k=1))
    assert Counting.reads == 3


def test_invoker_and_store_errors_reach_the_caller_unchanged():
    boom = ValueError("cannot embed")

    class Failing(FakeInvoker):
        async def invoke(self, content):
            raise boom

    store = ScriptedStore(scored(0.5), capabilities=["vector"], em_invoker=Failing())
    for query in ("q", ["q", "r"]):
        with pytest.raises(ValueError) as info:
            run(MultimodalVectorRetriever(store).retrieve(query))
        assert info.value is boom
    assert store.calls == []


def test_real_invoker_refusal_propagates():
    # A text-and-image model asked to embed audio says so itself.
    store = multimodal_memory_store()
    with pytest.raises(ValueError, match="does not embed audio"):
        run(MultimodalVectorRetriever(store).retrieve(Attachment.from_bytes(b"ID3" + b"x" * 20)))


def test_host_overrides_of_the_multimodal_hooks_are_dispatched():
    seen = []

    class Host(MultimodalVectorRetriever):
        async def _retrieve_single(self, query, **kwargs):
            seen.append(("single", query, sorted(kwargs)))
            return await super()._retrieve_single(query, **kwargs)

        async def _retrieve_batch(self, queries, **kwargs):
            seen.append(("batch", list(queries), sorted(kwargs)))
            return await super()._retrieve_batch(queries, **kwargs)

    store = ScriptedStore(scored(0.5), capabilities=["vector"], em_invoker=FakeInvoker())
    out = run(Host(store).retrieve(["a", "b"], extra=1))
    assert len(out) == 2
    keys = ["extra", "query_filter", "threshold", "top_k"]
    assert seen[0] == ("batch", ["a", "b"], keys)
    assert sorted(seen[1:]) == [("single", "a", keys), ("single", "b", keys)]


@pytest.mark.parametrize(
    "method, signature",
    [
        (MultimodalVectorRetriever.__init__, "(self, data_store)"),
        (MultimodalVectorRetriever.retrieve, "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)"),
        (MultimodalVectorRetriever._retrieve_single, "(self, query, query_filter=None, top_k=None, threshold=None, **kwargs)"),
        (MultimodalVectorRetriever._retrieve_batch, "(self, queries, **kwargs)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_multimodal_signatures(method, signature):
    assert untyped(method) == signature


def test_multimodal_class_shape():
    assert MultimodalVectorRetriever.__bases__ == (VectorRetriever,)
    assert not is_main(MultimodalVectorRetriever.retrieve)
    assert MultimodalVectorRetriever.retrieve is not VectorRetriever.retrieve
    store = multimodal_memory_store()
    assert set(vars(MultimodalVectorRetriever(store))) == {"_logger", "data_store"}
    coro = MultimodalVectorRetriever(store).retrieve("q")
    assert asyncio.iscoroutine(coro) and store.calls == [] and store.em_invoker.calls == []
    coro.close()
