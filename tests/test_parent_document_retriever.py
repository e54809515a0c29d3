"""The parent-document retriever (vexo_retrieval.retriever.parent_document_retriever)."""

from __future__ import annotations

import asyncio
import inspect

import pytest

from conftest import untyped

from retriever_fixtures import ScriptedStore, ids, memory_store
from vexo_core.schema import Chunk
from vexo_datastore.constants import DEFAULT_TOP_K
from vexo_datastore.core.filters import eq, ne
from vexo_datastore.core.filters.schema import FilterClause, FilterOperator, QueryOptions
from vexo_datastore.data_store import InMemoryDataStore
from vexo_datastore.data_store.base import BaseDataStore
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever import ParentDocumentRetriever, VectorRetriever
from vexo_retrieval.retriever import parent_document_retriever as pd_module


ADVICE = ". Use a data store that supports the required capability and retry."


def run(coro):
    return asyncio.run(coro)


def child(id, parent=..., score=0.9, **metadata):
    if parent is not ...:
        metadata["parent_chunk"] = parent
    return Chunk(id=id, content=f"child {id}", metadata=metadata, score=score)


def parent_chunk(id, score=None):
    return Chunk(id=id, content=f"parent {id}", metadata={"role": "parent"}, score=score)


def parent_store(*parent_ids):
    return InMemoryDataStore([parent_chunk(p) for p in parent_ids])


def pdr(children, parents, **kwargs):
    """A retriever whose child search answers ``children`` and whose parent store holds ``parents``."""
    child_store = ScriptedStore(children, capabilities=["vector"])
    parents_store = parents if isinstance(parents, BaseDataStore) else parent_store(*parents)
    return ParentDocumentRetriever(child_store, parents_store, **kwargs), child_store, parents_store


def test_module_constants():
    assert pd_module.DEFAULT_PARENT_METADATA_FIELD == "parent_chunk"
    assert pd_module.DEFAULT_BLANK_ID_STR_SET == {"", " ", "-"}
    assert type(pd_module.DEFAULT_BLANK_ID_STR_SET) is set
    assert pd_module.DEFAULT_FILTER_KEY_ID == "_id"


def test_constructor_stores_defaults_and_shares_the_default_blank_set():
    child_store, parents = ScriptedStore(capabilities=["vector"]), parent_store()
    a = ParentDocumentRetriever(child_store, parents)
    b = ParentDocumentRetriever(child_store, parents)
    assert a.data_store is child_store and a.parent_data_store is parents
    assert a.parent_metadata_field == "parent_chunk"
    assert a.filter_key_id == "_id"
    assert a.parent_top_k is None
    assert a.blank_id_str_set is pd_module.DEFAULT_BLANK_ID_STR_SET is b.blank_id_str_set
    assert set(vars(a)) == {
        "_logger", "data_store", "parent_data_store", "parent_metadata_field", "blank_id_str_set",
        "filter_key_id", "parent_top_k",
    }


@pytest.mark.parametrize("blanks", [set(), frozenset({"x"}), ("n/a",), ["-"]], ids=["empty", "frozenset", "tuple", "list"])
def test_constructor_keeps_the_callers_values_unchecked(blanks):
    r = ParentDocumentRetriever(
        ScriptedStore(capabilities=["vector"]), parent_store(), "doc", blanks, "metadata.key", "not-an-int"
    )
    assert r.blank_id_str_set is blanks
    assert (r.parent_metadata_field, r.filter_key_id, r.parent_top_k) == ("doc", "metadata.key", "not-an-int")


def test_construction_checks_in_order():
    vector_only = ScriptedStore(capabilities=["vector"])
    fulltext_only = ScriptedStore(capabilities=["fulltext"])
    cases = [
        ((None, None), RetrievalTypeError, "The data store is invalid. Pass a valid data store and retry."),
        ((fulltext_only, None), RetrievalValueError,
         f"`data_store` must have vector capability registered. Registered capabilities: ['fulltext']{ADVICE}"),
        ((vector_only, object()), RetrievalTypeError,
         "The parent data store is invalid. Pass a valid data store and retry."),
        ((vector_only, vector_only), RetrievalValueError,
         f"`parent_data_store` must have fulltext capability registered. Registered capabilities: ['vector']{ADVICE}"),
        ((vector_only, ScriptedStore(capabilities=[])), RetrievalValueError,
         f"`parent_data_store` must have fulltext capability registered. Registered capabilities: []{ADVICE}"),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as info:
            ParentDocumentRetriever(*args)
        assert str(info.value) == message


def test_one_store_may_serve_as_child_and_parent():
    store = memory_store([
        Chunk(id="P1", content="the whole story of the ocean", metadata={"role": "parent"}),
        Chunk(id="k1", content="whales sing in the ocean", metadata={"parent_chunk": "P1"}),
        Chunk(id="k2", content="whales at night", metadata={"parent_chunk": "P2"}),
    ])
    r = ParentDocumentRetriever(store, store)
    out = run(r.retrieve("whales ocean", query_filter=ne("role", "parent"), top_k=2))
    assert ids(out) == ["P1", "k2"]
    assert [(c.capability, c.method) for c in store.calls] == [("vector", "retrieve"), ("fulltext", "retrieve")]
    assert sorted(store.calls[1].kwargs["filters"].value) == ["P1", "P2"]


def test_parents_replace_children_in_best_child_order():
    children = [child("c1", "P1"), child("c2"), child("c3", "P2"), child("c4", "P1")]
    r, _, parents = pdr(children, ["P1", "P2", "P3"])
    out = run(r.retrieve("q"))
    assert ids(out) == ["P1", "c2", "P2"]
    assert out[1] is children[1]
    assert all(p.metadata == {"role": "parent"} and p.score is None for p in (out[0], out[2]))


def test_parent_fetch_is_one_call_with_the_id_filter_and_a_limit_one_above_the_id_count():
    children = [child("c1", "P1"), child("c2", "P2"), child("c3", "P1"), child("c4", "P3")]
    answer = [parent_chunk("P1"), parent_chunk("P2"), parent_chunk("P3")]
    parents = ScriptedStore(answer, capabilities=["fulltext"])
    r, child_store, _ = pdr(children, parents)
    run(r.retrieve("q", query_filter=eq("x", 1), top_k=4, extra="child-only"))
    (fetch,) = parents.calls
    assert (fetch.capability, fetch.method) == ("fulltext", "retrieve")
    assert list(fetch.kwargs) == ["filters", "options"]
    clause = fetch.kwargs["filters"]
    assert isinstance(clause, FilterClause)
    assert (clause.key, clause.operator) == ("_id", FilterOperator.IN)
    assert sorted(clause.value) == ["P1", "P2", "P3"]
    assert fetch.kwargs["options"] == QueryOptions(limit=4)
    (search,) = child_store.calls
    assert list(search.kwargs) == ["query", "filters", "options", "extra"]
    assert search.kwargs["filters"] == eq("x", 1) and search.kwargs["options"] == QueryOptions(limit=4)


@pytest.mark.parametrize("count", [DEFAULT_TOP_K + 1, 3 * DEFAULT_TOP_K + 5])
def test_more_parents_than_the_stores_default_limit_are_all_found(count):
    children = [child(f"c{i}", f"P{i}", score=1.0 - i / 1000) for i in range(count)]
    # Parents stored in reverse, with decoys, so a default-limited fetch would lose some.
    stored = [parent_chunk(f"P{i}") for i in reversed(range(count))] + [parent_chunk(f"X{i}") for i in range(5)]
    r, _, parents = pdr(children, InMemoryDataStore(stored))
    out = run(r.retrieve("q"))
    assert ids(out) == [f"P{i}" for i in range(count)]
    (fetch,) = parents.calls
    assert fetch.kwargs["options"] == QueryOptions(limit=count + 1)


def keyed(id, key, content=None):
    return Chunk(id=id, content=content or f"parent {id}", metadata={"key": key})


BOTH = ["P1", "P2"]


@pytest.mark.parametrize(
    ("stored", "filter_key_id", "expected", "fetches"),
    [
        # A second record of P1 fills the limit of three; the later record wins.
        ([parent_chunk("P1"), Chunk(id="P1", content="P1 again"), parent_chunk("P2")], "_id",
         ["P1 again", "parent P2"], [(BOTH, 3), (BOTH, 6)]),
        # Both parents found in a full first answer: its later records may still be P1's.
        ([parent_chunk("P1"), parent_chunk("P2"), Chunk(id="P1", content="P1 again"), parent_chunk("X")], "_id",
         ["P1 again", "parent P2"], [(BOTH, 3), (BOTH, 6)]),
        # A side record shares P1's filter value.
        ([keyed("side", "P1"), keyed("P1", "P1"), keyed("P2", "P2")], "metadata.key",
         ["parent P1", "parent P2"], [(BOTH, 3), (BOTH, 6)]),
        # P2's record carries P1's filter value: only a fetch on every id finds it again.
        ([keyed("side", "P1"), keyed("P1", "P1"), keyed("P2", "P1")], "metadata.key",
         ["parent P1", "parent P2"], [(BOTH, 3), (BOTH, 6)]),
        # Side records keep filling the limit: it grows until the parents come.
        ([keyed(f"side{i}", "P2") for i in range(5)] + [keyed("P1", "P1"), keyed("P2", "P2")], "metadata.key",
         ["parent P1", "parent P2"], [(BOTH, 3), (BOTH, 6), (BOTH, 12)]),
        # Distinct parents, found or not: one fetch.
        ([parent_chunk("P2"), parent_chunk("P1")], "_id", ["parent P1", "parent P2"], [(BOTH, 3)]),
        ([parent_chunk("P2"), parent_chunk("P3")], "_id", ["child c1", "parent P2"], [(BOTH, 3)]),
    ],
    ids=["duplicate-id", "duplicate-after-both", "side-record", "parent-keyed-by-another", "many-side-records",
         "distinct", "one-missing"],
)
def test_parents_sharing_records_with_others_are_all_found(stored, filter_key_id, expected, fetches):
    parents = InMemoryDataStore(stored)
    r, _, _ = pdr([child("c1", "P1"), child("c2", "P2")], parents, filter_key_id=filter_key_id)
    assert [c.content for c in run(r.retrieve("q"))] == expected
    asked = [(sorted(c.kwargs["filters"].value), c.kwargs["options"].limit) for c in parents.calls]
    assert asked == fetches


@pytest.mark.parametrize(
    ("records", "fetches"),
    [(["P1 first record", "P1 later record"], [2, 4]), (["P1 first", "P1 second", "P1 last"], [2, 4])],
    ids=["two-records", "three-records"],
)
def test_one_parent_with_several_records_comes_as_its_last(records, fetches):
    parents = InMemoryDataStore([Chunk(id="P1", content=text) for text in records])
    r, _, _ = pdr([child("c1", "P1"), child("c2", "P1")], parents)
    assert [c.content for c in run(r.retrieve("q"))] == [records[-1]]
    assert [c.kwargs["options"].limit for c in parents.calls] == fetches


FETCH_BOUND = (
    "The parent fetch stopped at its bound of {} records with the store's answer still full; {} of {} requested "
    "parent ids are missing."
)


def filter_ignoring(store):
    """The real store's full-text search, but without the filter it was asked for."""
    return ScriptedStore(lambda call: store.fulltext.retrieve(options=call.kwargs["options"]), capabilities=["fulltext"])


def full_pages(*found):
    """A store that fills whatever room it is asked for: the parents `found`, then records of no parent."""

    def answer(call):
        limit = call.kwargs["options"].limit
        assert limit <= 10_000, "the fetch kept growing"
        return [parent_chunk(p) for p in found][:limit] + [parent_chunk(f"x{i}") for i in range(limit - len(found))]

    return ScriptedStore(answer, capabilities=["fulltext"])


def many_decoys_first():
    return InMemoryDataStore([parent_chunk(f"x{i}") for i in range(500)] + [parent_chunk("P1"), parent_chunk("P2")])


@pytest.mark.parametrize(
    ("make_parents", "result", "missing"),
    [
        # 500 records of no parent before P1 and P2: 93 records read (3 + 6 + ... + 48), never the whole store.
        (lambda: filter_ignoring(many_decoys_first()), ["c1", "c2", "c3"], 2),
        (lambda: full_pages(), ["c1", "c2", "c3"], 2),
        (lambda: full_pages("P2"), ["c1", "P2", "c3"], 1),
        (lambda: full_pages("P1", "P2"), ["P1", "P2"], 0),
    ],
    ids=["filter-ignored", "full-pages", "full-pages-one-found", "full-pages-all-found"],
)
def test_a_fetch_that_stays_full_stops_at_its_bound_with_one_warning(caplog, make_parents, result, missing):
    parents = make_parents()
    r, _, _ = pdr([child("c1", "P1"), child("c2", "P2"), child("c3", "P1")], parents)
    with caplog.at_level("WARNING"):
        assert ids(run(r.retrieve("q"))) == result
    assert [c.kwargs["options"].limit for c in parents.calls] == [3, 6, 12, 24, 48]
    assert all(sorted(c.kwargs["filters"].value) == ["P1", "P2"] for c in parents.calls)
    assert [(rec.name, rec.levelname, rec.getMessage()) for rec in caplog.records] == [
        ("ParentDocumentRetriever", "WARNING", FETCH_BOUND.format(48, missing, 2))
    ]


def test_missing_parent_leaves_its_children_in_place():
    children = [child("c1", "P"), child("c2", "P"), child("c3", "Q")]
    r, _, _ = pdr(children, ["Q"])
    assert ids(run(r.retrieve("q"))) == ["c1", "c2", "Q"]


def test_children_share_an_id_beside_a_real_parent():
    children = [child("dup"), child("dup"), child("c3", "P")]
    r, _, _ = pdr(children, ["P"])
    assert ids(run(r.retrieve("q"))) == ["dup", "P"]


@pytest.mark.parametrize(
    "children, parents, expected, first_is",
    [
        # The parent is a hit of its own before its child: it stays where it was found.
        ([child("P1"), child("c1", "P1")], ["P1"], ["P1"], "hit"),
        # The child comes first: its parent takes its place and the later hit of the parent is dropped.
        ([child("c1", "P1"), child("P1")], ["P1"], ["P1"], "parent"),
        ([child("c1", "P1"), child("x"), child("P1"), child("c2", "P2"), child("P2"), child("c3", "P1")],
         ["P1", "P2"], ["P1", "x", "P2"], "parent"),
        # A hit named like a parent that was not found stays, once.
        ([child("P9"), child("c1", "P9"), child("P9")], ["P1"], ["P9", "c1"], "hit"),
    ],
    ids=["hit-then-child", "child-then-hit", "interleaved", "parent-missing"],
)
def test_a_parent_found_as_a_hit_of_its_own_is_returned_once(children, parents, expected, first_is):
    r, _, _ = pdr(children, parents)
    out = run(r.retrieve("q"))
    assert ids(out) == expected
    assert (out[0] is children[0]) == (first_is == "hit")


def test_one_store_serving_as_child_and_parent_returns_each_chunk_once():
    store = memory_store([
        Chunk(id="P1", content="whales sing in the deep ocean"),
        Chunk(id="k1", content="whales sing", metadata={"parent_chunk": "P1"}),
        Chunk(id="k2", content="deep ocean", metadata={"parent_chunk": "P1"}),
        Chunk(id="x", content="cats purr"),
    ])
    out = run(ParentDocumentRetriever(store, store).retrieve("whales sing in the deep ocean", top_k=3))
    assert ids(out) == ["P1"]


def test_children_without_parents_come_back_as_the_store_gave_them():
    children = [child("dup", 42), child("dup", None), child("c3")]
    r, child_store, parents = pdr(children, ["P"], parent_top_k=1)
    out = run(r.retrieve("q"))
    assert out is children
    assert parents.calls == []


@pytest.mark.parametrize(
    "parent_top_k, expected",
    [(None, ["P1", "P2", "P3"]), (0, []), (2, ["P1", "P2"]), (3, ["P1", "P2", "P3"]), (99, ["P1", "P2", "P3"]),
     (-1, ["P1", "P2"]), (-5, [])],
)
def test_parent_top_k_cuts_the_final_list_like_a_slice(parent_top_k, expected):
    children = [child("c1", "P1"), child("c2", "P2"), child("c3", "P1"), child("c4", "P3")]
    r, _, _ = pdr(children, ["P3", "P2", "P1"], parent_top_k=parent_top_k)
    assert ids(run(r.retrieve("q"))) == expected


@pytest.mark.parametrize("bad", [1.5, "2"], ids=["float", "str"])
def test_unusable_parent_top_k_fails_only_when_cutting(bad):
    r, _, _ = pdr([child("c1", "P1")], ["P1"], parent_top_k=bad)
    with pytest.raises(TypeError, match="slice"):
        run(r.retrieve("q"))
    r, _, _ = pdr([child("c1")], ["P1"], parent_top_k=bad)
    assert ids(run(r.retrieve("q"))) == ["c1"]


def test_threshold_applies_to_children_only_and_can_empty_the_search():
    children = [child("c1", "P1", score=0.9), child("c2", "P2", score=0.2), child("c3", "P3", score=None)]
    r, _, parents = pdr(children, ["P1", "P2", "P3"])
    out = run(r.retrieve("q", threshold=0.5))
    assert ids(out) == ["P1"] and out[0].score is None
    assert sorted(parents.calls[0].kwargs["filters"].value) == ["P1"]

    parents.calls.clear()
    out = run(r.retrieve("q", threshold=0.95))
    assert out == [] and type(out) is list
    assert parents.calls == []


@pytest.mark.parametrize(
    "value, valid",
    [(42, False), (None, False), ("", False), (" ", False), ("-", False), (" x", True), ("  ", True),
     (b"P1", False), (["P1"], False), ("P1", True)],
    ids=repr,
)
def test_what_counts_as_a_parent_id_by_default(value, valid):
    r, _, _ = pdr([], [])
    assert r._is_valid_parent_id(value) is valid


def test_parent_ids_are_requested_as_they_stand():
    children = [child("c1", " x"), child("c2", "  "), child("c3", "-"), child("c4", 7)]
    parents = ScriptedStore([parent_chunk(" x")], capabilities=["fulltext"])
    r, _, _ = pdr(children, parents)
    assert ids(run(r.retrieve("q"))) == [" x", "c2", "c3", "c4"]
    assert sorted(parents.calls[0].kwargs["filters"].value) == ["  ", " x"]


def test_str_subclass_is_a_parent_id():
    class Key(str):
        pass

    r, _, _ = pdr([], [])
    assert r._is_valid_parent_id(Key("P1")) is True
    assert r._is_valid_parent_id(Key("-")) is False


def test_empty_blank_set_makes_every_string_an_id_but_empty_never_gives_a_parent():
    children = [child("c1", "-"), child("c2", " "), child("c3", ""), child("c4", "")]
    parents = ScriptedStore([parent_chunk("-"), parent_chunk(" "), Chunk.model_construct(id="", content="", metadata={}, score=None)],
                            capabilities=["fulltext"])
    r, _, _ = pdr(children, parents, blank_id_str_set=set())
    out = run(r.retrieve("q"))
    assert ids(out) == ["-", " ", "c3", "c4"]
    assert sorted(parents.calls[0].kwargs["filters"].value) == ["", " ", "-"]


def test_parents_are_matched_by_chunk_id_and_the_last_duplicate_wins():
    first, second = parent_chunk("P1", score=0.1), parent_chunk("P1", score=0.2)
    decoy = Chunk(id="other", content="", metadata={"key": "P2"})
    parents = ScriptedStore([first, decoy, second], capabilities=["fulltext"])
    children = [child("c1", "P1"), child("c2", "P2")]
    r, _, _ = pdr(children, parents)
    out = run(r.retrieve("q"))
    assert ids(out) == ["P1", "c2"]
    assert out[0] is second and out[1] is children[1]


def test_custom_field_and_filter_key_over_a_real_parent_store():
    parents = InMemoryDataStore([
        Chunk(id="doc-a", content="A", metadata={"key": "doc-a"}),
        Chunk(id="wrong-id", content="B", metadata={"key": "doc-b"}),
    ])
    children = [child("c1", doc="doc-b"), child("c2", doc="doc-a")]
    r, _, _ = pdr(children, parents, parent_metadata_field="doc", filter_key_id="metadata.key")
    out = run(r.retrieve("q"))
    # doc-b matched the filter, but its chunk id differs, so its child stays.
    assert ids(out) == ["c1", "doc-a"]
    assert parents.calls[0].kwargs["filters"].key == "metadata.key"


def test_host_override_of_the_parent_id_test_is_used():
    class NoRoot(ParentDocumentRetriever):
        def _is_valid_parent_id(self, parent_id):
            return super()._is_valid_parent_id(parent_id) and parent_id != "ROOT"

    children = [child("c1", "ROOT"), child("c2", "P1")]
    r = NoRoot(ScriptedStore(children, capabilities=["vector"]), parent_store("ROOT", "P1"))
    assert ids(run(r.retrieve("q"))) == ["c1", "P1"]


def test_batch_fetches_parents_per_query_and_cuts_each_list():
    def answer(call):
        return {"a": [child("a1", "P1"), child("a2", "P2")], "b": [child("b1", "P2"), child("b2", "P3")]}[call.kwargs["query"]]

    child_store = ScriptedStore(answer, capabilities=["vector"])
    parents = parent_store("P1", "P2", "P3")
    r = ParentDocumentRetriever(child_store, parents, parent_top_k=1)
    assert [ids(x) for x in run(r.retrieve(["a", "b"], top_k=2))] == [["P1"], ["P2"]]
    assert len(parents.calls) == 2
    assert all(c.kwargs["options"] == QueryOptions(limit=2) for c in child_store.calls)


@pytest.mark.parametrize("name", ["filters", "options"])
def test_colliding_extra_keywords_fail_before_any_search(name):
    r, child_store, parents = pdr([child("c1", "P1")], ["P1"])
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
        run(r.retrieve("q", **{name: None}))
    assert child_store.calls == [] and parents.calls == []


def test_a_failing_parent_fetch_fails_the_retrieval():
    boom = TimeoutError("parent store down")

    def answer(call):
        raise boom

    r, _, _ = pdr([child("c1", "P1")], ScriptedStore(answer, capabilities=["fulltext"]))
    with pytest.raises(TimeoutError) as info:
        run(r.retrieve("q"))
    assert info.value is boom


def test_end_to_end_over_real_stores():
    sections = {
        "P-sea": ["whales sing songs deep in the ocean", "coral reefs shelter small ocean fish"],
        "P-sky": ["stars shine over the quiet desert night", "the moon pulls the ocean tides"],
        "P-pets": ["cats purr and sleep on warm windows"],
    }
    children = [
        Chunk(id=f"{p}-{i}", content=text, metadata={"parent_chunk": p})
        for p, texts in sections.items() for i, text in enumerate(texts)
    ]
    parents = InMemoryDataStore([Chunk(id=p, content=" ".join(t)) for p, t in sections.items()])
    child_store = memory_store(children)
    r = ParentDocumentRetriever(child_store, parents)
    ranked = run(child_store.vector.retrieve(query="ocean whales"))
    out = run(r.retrieve("ocean whales", top_k=3))
    first_parents = list(dict.fromkeys(c.metadata["parent_chunk"] for c in ranked[:3]))
    assert ids(out) == first_parents
    assert ids(out)[0] == "P-sea"


def test_helper_operations():
    r, _, _ = pdr([], [])
    kids = [child("c1", "P1"), child("c2", "-"), child("c3"), child("c4", "P1")]
    in_order, valid = r._extract_parent_ids(kids)
    assert in_order == ["P1", None, None, "P1"] and valid == {"P1"}
    assert r._extract_parent_ids([]) == ([], set())
    mapping = {"P1": parent_chunk("P1")}
    assert ids(r._build_result_chunks(kids, in_order, mapping)) == ["P1", "c2", "c3"]
    with pytest.raises(ValueError):
        r._build_result_chunks(kids, in_order[:-1], mapping)
    with pytest.raises(ValueError):
        r._build_result_chunks(kids[:1], ["P1", None], mapping)


def test_parent_map_helper_over_a_real_store():
    r, _, parents = pdr([], ["P1", "P2", "P3"])
    mapping = run(r._retrieve_parent_chunks_map({"P1", "P3", "missing"}))
    assert sorted(mapping) == ["P1", "P3"]
    assert all(isinstance(c, Chunk) and c.id == k for k, c in mapping.items())


@pytest.mark.parametrize(
    "method, signature",
    [
        (ParentDocumentRetriever.__init__,
         "(self, child_data_store, parent_data_store, parent_metadata_field='parent_chunk', blank_id_str_set=None, "
         "filter_key_id='_id', parent_top_k=None)"),
        (ParentDocumentRetriever._retrieve_single,
         "(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs)"),
        (ParentDocumentRetriever._extract_parent_ids, "(self, child_chunks)"),
        (ParentDocumentRetriever._retrieve_parent_chunks_map, "(self, parent_ids)"),
        (ParentDocumentRetriever._build_result_chunks, "(self, child_chunks, parent_ids_in_order, parent_chunk_map)"),
        (ParentDocumentRetriever._is_valid_parent_id, "(self, parent_id)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) if callable(v) else None,
)
def test_parent_signatures(method, signature):
    assert untyped(method) == signature
    coroutine = method.__name__ in ("_retrieve_single", "_retrieve_parent_chunks_map")
    assert inspect.iscoroutinefunction(method) is coroutine


def test_parent_class_shape():
    assert ParentDocumentRetriever.__bases__ == (VectorRetriever,)
    assert ParentDocumentRetriever.retrieve is VectorRetriever.retrieve
    r, child_store, parents = pdr([child("c1", "P1")], ["P1"])
    coro = r.retrieve(["q"])
    assert asyncio.iscoroutine(coro) and child_store.calls == [] and parents.calls == []
    coro.close()
