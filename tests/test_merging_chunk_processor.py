"""The merging chunk processor (vexo_retrieval.chunk_processor.merging_chunk_processor): flattening
of duplicates, grouping, ordering, merging and covered-chunk removal."""

from __future__ import annotations

import asyncio
import copy
import inspect
import random

import pytest
from vexo_core.schema import Chunk
from vexo_core.schema.component import is_main

import chunk_reference as ref
from vexo_retrieval.chunk_processor import ChunkMetadataMerger, MergingChunkProcessor
from vexo_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vexo_retrieval.exceptions import RetrievalValueError


HOOKS = [
    "_flatten_dupe_chunks",
    "_gather_chunk_group",
    "_merge_chunk_group",
    "_sort_chunk_group",
    "_remove_covered_chunks",
    "_process_adjacent_chunk",
    "_get_adjacent_chunk_ids",
    "_get_adjacent_chunk_id",
]


def run(coro):
    return asyncio.run(coro)


def node(id, prev=None, next=None, content=None, **metadata):
    """A chunk naming its neighbours; None leaves the entry out."""
    if prev is not None:
        metadata["prev_chunk_id"] = prev
    if next is not None:
        metadata["next_chunk_id"] = next
    return Chunk(id=id, content=f"<{id}>" if content is None else content, metadata=metadata)


def merge(chunks, processor=None):
    return run((processor or MergingChunkProcessor()).process_chunks(chunks))


def ids_of(chunks):
    return [c.metadata["merged_ids"] for c in chunks]


class ByMethods(MergingChunkProcessor):
    """Every step overridden by a call to the original: forces the method-by-method road."""


for _name in HOOKS:
    setattr(ByMethods, _name, (lambda n: lambda self, *a, **k: getattr(super(ByMethods, self), n)(*a, **k))(_name))


def test_class_shape_and_defaults():
    assert MergingChunkProcessor.__bases__ == (BaseChunkProcessor,)
    assert MergingChunkProcessor.__module__ == "vexo_retrieval.chunk_processor.merging_chunk_processor"
    assert [n for n in vars(MergingChunkProcessor) if callable(vars(MergingChunkProcessor)[n])] == [
        "__init__",
        "_process_chunks",
        *HOOKS,
    ]
    assert not is_main(MergingChunkProcessor._process_chunks)
    assert inspect.iscoroutinefunction(MergingChunkProcessor._process_chunks)
    sig = inspect.signature(MergingChunkProcessor)
    assert list(sig.parameters) == [
        "prev_chunk_id_metadata",
        "next_chunk_id_metadata",
        "id_merger_func",
        "content_merger_func",
        "metadata_merger",
    ]
    a, b = MergingChunkProcessor(), MergingChunkProcessor()
    assert a.prev_chunk_id_metadata == "prev_chunk_id" and a.next_chunk_id_metadata == "next_chunk_id"
    assert a.id_merger_func is b.id_merger_func and a.content_merger_func is b.content_merger_func
    assert a.id_merger_func.__name__ == "_concat_with_delimiter"
    assert a.content_merger_func.__name__ == "_merge_overlapping_strings"
    assert isinstance(a.metadata_merger, ChunkMetadataMerger) and a.metadata_merger is not b.metadata_merger
    mine = ChunkMetadataMerger()
    assert MergingChunkProcessor(metadata_merger=mine).metadata_merger is mine
    assert isinstance(MergingChunkProcessor(metadata_merger={}).metadata_merger, ChunkMetadataMerger)


def test_empty_and_single_chunks():
    assert merge([]) == []
    single = Chunk(id="s", content="  body  ", score=0.9, metadata={"page": 3})
    (out,) = merge([single])
    assert out is not single and out.id == "s" and out.content == "body" and out.score is None
    assert out.metadata == {"page": 3, "merged_ids": ["s"]}


@pytest.mark.parametrize("order", [["L", "K", "M"], ["M", "K", "L"], ["K", "L", "M"]])
def test_chain_linked_both_ways_merges_in_link_order(order):
    chunks = {
        "K": node("K", next="L", content="one two"),
        "L": node("L", prev="K", next="M", content="two three"),
        "M": node("M", prev="L", content="three four"),
    }
    (out,) = merge([chunks[i] for i in order])
    assert out.id == "K-L-M" and out.metadata["merged_ids"] == ["K", "L", "M"]
    assert out.content == "one\ntwo\nthree four"


def test_group_is_headed_by_the_first_unclaimed_chunk():
    p = MergingChunkProcessor()
    k, l, m = node("K", next="L"), node("L", prev="K", next="M"), node("M", prev="L")
    processed = set()
    group = p._gather_chunk_group(m, {"K": k, "L": l, "M": m}, processed)
    assert group[0] is m and {c.id for c in group} == {"K", "L", "M"} and processed == {"K", "L", "M"}


@pytest.mark.parametrize(
    ("links", "start", "expected"),
    [
        ({"K": ("M", "L"), "L": ("K", "M"), "M": ("L", "K")}, "K", ["M", "K", "L"]),
        ({"K": ("N", "L"), "L": ("K", "M"), "M": ("L", "N"), "N": ("M", "K")}, "K", ["M", "N", "K", "L"]),
        # One-way links: K names L as next, L names M as previous; no walk from K reaches M.
        ({"K": (None, "L"), "L": ("M", None), "M": (None, None)}, "K", ["K", "L", "M"]),
        # B names D as its previous chunk, but the previous walk from A ends at A.
        ({"A": (None, "B"), "B": ("D", "C"), "C": ("B", None), "D": (None, None)}, "A", ["A", "B", "C", "D"]),
    ],
)
def test_ordering(links, start, expected):
    chunks = {i: node(i, prev=p, next=n) for i, (p, n) in links.items()}
    order = [chunks[start]] + [c for i, c in chunks.items() if i != start]
    for processor in (MergingChunkProcessor(), ByMethods()):
        (out,) = merge(order, processor)
        assert out.metadata["merged_ids"] == expected


def test_one_sided_links_depend_on_input_order():
    a, b = node("A", next="B"), node("B")
    assert ids_of(merge([a, b])) == [["A", "B"]]
    assert ids_of(merge([b, a])) == [["B"], ["A"]]


def test_absent_self_and_null_neighbours_are_ignored():
    chunks = [
        node("A", prev="ghost", next="A"),
        node("B", prev=None, next="-"),
        Chunk(id="C", metadata={"prev_chunk_id": None, "next_chunk_id": None}),
        node("-", next="A"),
        node("E", prev="-"),
    ]
    # "-" as a neighbour is no neighbour, so the chunk whose id is "-" is never
    # reached; from its own turn it takes in A only if A is still unclaimed.
    assert ids_of(merge(chunks)) == [["A"], ["B"], ["C"], ["-"], ["E"]]
    assert ids_of(merge([chunks[3], chunks[0]])) == [["-", "A"]]


def test_repeated_ids_first_heads_last_is_reached():
    first, second = node("X", content="first"), node("X", content="second")
    assert [c.content for c in merge([first, second])] == ["first"]
    head, twin_a, twin_b = node("H", next="T"), node("T", content="early"), node("T", content="late")
    (out,) = merge([head, twin_a, twin_b])
    assert out.content == "<H>\nlate"


def test_flattening_works_on_copies():
    x = node("X", content="same", source="x", dupes={"D1": {"source": "d1"}, "D2": {"source": "d2"}})
    snapshot = copy.deepcopy(x.metadata)
    flattened, groups = MergingChunkProcessor()._flatten_dupe_chunks([x])
    assert [(c.id, c.content, c.metadata) for c in flattened] == [
        ("D1", "same", {"source": "d1"}),
        ("D2", "same", {"source": "d2"}),
        ("X", "same", {"source": "x"}),
    ]
    assert groups == [["X", "D1", "D2"]]
    assert x.metadata == snapshot and "dupes" in x.metadata
    empty = node("E", dupes={})
    flattened, groups = MergingChunkProcessor()._flatten_dupe_chunks([empty])
    assert [c.metadata for c in flattened] == [{}] and groups == [["E"]] and empty.metadata == {"dupes": {}}


@pytest.mark.parametrize(
    ("b_links", "extra", "expected"),
    [
        # B's recorded neighbours are absent: B's one-chunk merge is covered by A's.
        ({"prev_chunk_id": "Q", "next_chunk_id": "R"}, [], [["P", "A", "N"]]),
        # B's neighbours are present and linked with B: both merges stay.
        (
            {"prev_chunk_id": "Q", "next_chunk_id": "R"},
            [node("Q", next="B"), node("R", prev="B")],
            [["P", "A", "N"], ["Q", "B", "R"]],
        ),
    ],
)
def test_duplicates_covered_by_larger_merges(b_links, extra, expected):
    a = node("A", prev="P", next="N", content="shared", dupes={"B": b_links})
    chunks = [node("P", next="A"), a, node("N", prev="A"), *extra]
    assert ids_of(merge(chunks)) == expected


def test_duplicate_without_neighbours_stands_for_its_carrier():
    a = Chunk(id="A", content="text", metadata={"page": 1, "dupes": {"B": {"page": 2}}})
    (out,) = merge([a])
    assert (out.id, out.content, out.metadata) == ("B", "text", {"page": 2, "merged_ids": ["B"]})


def test_merged_chunks_are_kept_or_dropped_on_their_own():
    # "a" and "b" merge into a chunk whose id is "a-b"; another chunk's own id is
    # "a-b" and it carries the duplicate "c", whose chunk is examined first.
    chunks = [node("a", next="b"), node("b", prev="a"), node("a-b", content="dup", dupes={"c": {}})]
    out = merge(chunks)
    assert [(c.id, c.metadata["merged_ids"]) for c in out] == [("a-b", ["a", "b"]), ("c", ["c"])]


def test_duplicate_groups_are_covered_on_their_own():
    # The group of "a" and its duplicate "b" and the group of chunk "a-b" are
    # different groups, even though their ids joined with "-" read the same.
    chunks = [node("a", content="one", dupes={"b": {}}), node("a-b", content="two")]
    assert [(c.id, c.content) for c in merge(chunks)] == [("b", "one"), ("a-b", "two")]


def test_merged_chunks_merge_again_under_their_merged_ids():
    first = merge([node("K", next="L"), node("L", prev="K")])
    (k_l,) = first
    k_l.metadata["next_chunk_id"] = "M"
    (again,) = merge([k_l, node("M", prev="K-L")])
    assert again.metadata["merged_ids"] == ["K-L", "M"]


def test_neighbour_ids_of_the_merged_chunk():
    chunks = [
        node("K", prev="J", next="L", page=1),
        node("L", prev="K", next="M", page=2),
        node("M", prev="L", next="N", page=3),
    ]
    (out,) = merge(chunks)
    assert out.metadata == {"prev_chunk_id": "J", "next_chunk_id": "N", "page": 1, "merged_ids": ["K", "L", "M"]}
    chunks[1].metadata.pop("prev_chunk_id")
    (out,) = merge(chunks)
    assert "prev_chunk_id" not in out.metadata and out.metadata["next_chunk_id"] == "N"


def test_default_metadata_merger_follows_custom_keys():
    chunks = [
        Chunk(id="K", metadata={"before": "J", "after": "L"}),
        Chunk(id="L", metadata={"before": "K", "after": "M"}),
        Chunk(id="M", metadata={"before": "L", "after": "N"}),
    ]
    p = MergingChunkProcessor("before", "after")
    assert p.metadata_merger.merger_map.keys() == {"before", "after"}
    (out,) = merge(chunks, p)
    assert out.metadata == {"before": "J", "after": "N", "merged_ids": ["K", "L", "M"]}


def test_custom_mergers_and_metadata_merger_errors(chunk):
    def id_merger(ids):
        ids.append("extra")  # changes the list that also becomes "merged_ids"
        return "+".join(ids)

    p = MergingChunkProcessor(id_merger_func=id_merger, content_merger_func=lambda xs: "|".join(xs))
    (out,) = merge([node("K", next="L"), node("L", prev="K")], p)
    assert (out.id, out.content, out.metadata["merged_ids"]) == ("K+L+extra", "<K>|<L>", ["K", "L", "extra"])

    strict = MergingChunkProcessor(metadata_merger=ChunkMetadataMerger(retained_keys={"page"}))
    chunks = [node("A", dupes={"B": {}}, page=1), node("C")]
    snapshot = [c.model_dump() for c in chunks]
    with pytest.raises(RetrievalValueError):
        merge(chunks, strict)
    assert [c.model_dump() for c in chunks] == snapshot


def test_overridden_hooks_are_used():
    class Sideways(MergingChunkProcessor):
        def _get_adjacent_chunk_id(self, chunk, is_prev=True):
            return chunk.metadata.get("left" if is_prev else "right", "-")

    chunks = [Chunk(id="B", metadata={"left": "A"}), Chunk(id="A", metadata={"right": "B"})]
    assert ids_of(merge(chunks, Sideways())) == [["A", "B"]]

    class Shout(MergingChunkProcessor):
        def _merge_chunk_group(self, chunk_group):
            merged = super()._merge_chunk_group(chunk_group)
            return Chunk(id=merged.id, content=merged.content.upper(), metadata=merged.metadata)

    assert [c.content for c in merge([node("a", content="x")], Shout())] == ["X"]


def random_chunks(rng):
    pool = ["a", "b", "c", "d", "e", "a-b", "-", "f"]
    values = pool + [None, "ghost", "-", "-"]
    chunks = []
    for _ in range(rng.randint(0, 9)):
        metadata = {}
        for key in ("prev_chunk_id", "next_chunk_id"):
            if rng.random() < 0.7:
                metadata[key] = rng.choice(values)
        if rng.random() < 0.3:
            metadata["dupes"] = {
                rng.choice(pool + ["g", "h"]): {"prev_chunk_id": rng.choice(values)} for _ in range(rng.randint(0, 2))
            }
        if rng.random() < 0.5:
            metadata["page"] = rng.randint(1, 3)
        content = rng.choice(["one two", "two three", "three", "", "Title\nbody", "Title\nother"])
        chunks.append(Chunk(id=rng.choice(pool), content=content, metadata=metadata, score=rng.random()))
    return chunks


def test_both_roads_agree_with_the_plain_rules_and_leave_the_input_alone():
    rng = random.Random(11)
    fast, slow = MergingChunkProcessor(), ByMethods()
    for _ in range(1500):
        chunks = random_chunks(rng)
        before = [(c, c.model_dump(), c.metadata) for c in chunks]
        got = [(c.id, c.content, c.metadata) for c in merge(chunks, fast)]
        assert got == [(c.id, c.content, c.metadata) for c in merge(chunks, slow)], chunks
        assert got == ref.merge_chunks(chunks), chunks
        # Nothing of the caller's changed, so a second run gives the same chunks.
        assert [(c, c.model_dump(), c.metadata) for c in chunks] == before
        assert all(c.metadata is m for c, _, m in before)
        assert [(c.id, c.content, c.metadata) for c in merge(chunks, fast)] == got


def test_ids_and_neighbours_of_other_types_follow_the_hosts_equality():
    # Unvalidated chunks: ids and neighbour values that are equal across types (1, 1.0, True), that are
    # no strings at all, or that equal "-"; both roads and the plain rules agree.
    rng = random.Random(12)
    pool = [1, 1.0, True, "1", "a", "b", 0, False, (1,), "-", None, 2**64, "\u00e9"]
    for _ in range(1500):
        chunks = []
        for _ in range(rng.randint(0, 7)):
            metadata = {key: rng.choice(pool) for key in ("prev_chunk_id", "next_chunk_id") if rng.random() < 0.7}
            if rng.random() < 0.2:
                metadata["dupes"] = {rng.choice(["a", "b", "1", "-"]): {"prev_chunk_id": rng.choice(pool)}}
            content = rng.choice(["x", "y z", "z"])
            chunks.append(Chunk.model_construct(id=rng.choice(pool), content=content, metadata=metadata, score=None))
        expected = ref.merge_chunks(chunks)
        for processor in (MergingChunkProcessor(), ByMethods()):
            assert [(c.id, c.content, c.metadata) for c in merge(chunks, processor)] == expected, chunks


@pytest.mark.parametrize("make", [iter, lambda cs: (c for c in cs)], ids=["iterator", "generator"])
def test_the_hook_given_a_one_shot_iterable_loses_no_chunk(make):
    # The repeated 'a' is never reached, so its unhashable neighbour is no error, but it sends
    # the call down the method-by-method road after the one-pass road has read every chunk.
    def chunks():
        odd = Chunk.model_construct(id="a", content="x", metadata={"next_chunk_id": ["q"]}, score=None)
        return [node("a", next="b"), odd, node("b", prev="a"), node("c")]

    expected = ids_of(merge(chunks()))
    assert expected == [["a", "b"], ["c"]]
    for processor in (MergingChunkProcessor(), ByMethods()):
        assert ids_of(run(processor._process_chunks(make(chunks())))) == expected


def test_neighbour_hooks_give_what_their_annotations_say_null_neighbours_included():
    # A stored None neighbour stays None through the hooks, so their annotations must allow it.
    import collections
    import typing

    from pydantic import ConfigDict, TypeAdapter

    def conforms(method, value):
        # A deque is checked as a list: strict validation of a deque is broken
        # in pydantic before 2.14.
        hint = typing.get_type_hints(method, localns={"deque": list})["return"]
        if isinstance(value, tuple):
            value = tuple(list(v) if isinstance(v, collections.deque) else v for v in value)
        TypeAdapter(hint, config=ConfigDict(arbitrary_types_allowed=True)).validate_python(value, strict=True)

    processor = MergingChunkProcessor()
    lone = Chunk(id="C", metadata={"prev_chunk_id": None, "next_chunk_id": "D"})
    for is_prev in (True, False):
        conforms(processor._get_adjacent_chunk_id, processor._get_adjacent_chunk_id(lone, is_prev))
    conforms(processor._get_adjacent_chunk_ids, processor._get_adjacent_chunk_ids(lone))
    step = processor._process_adjacent_chunk({"C"}, collections.deque(), {"C": lone}, "C")
    assert step[2] is None
    conforms(processor._process_adjacent_chunk, step)
