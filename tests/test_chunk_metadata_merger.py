"""The chunk metadata merger (vexo_retrieval.chunk_processor.chunk_metadata_merger)."""

from __future__ import annotations

import pytest

from conftest import untyped

from vexo_retrieval.chunk_processor import ChunkMetadataMerger, pick_first, pick_last
from vexo_retrieval.exceptions import RetrievalValueError


def test_metadata_merger_construction():
    m = ChunkMetadataMerger()
    assert m.merger_map == {"prev_chunk_id": pick_first, "next_chunk_id": pick_last}
    assert m.default_merger is pick_first and m.retained_keys is None
    rules, keep = {}, {"a"}
    m = ChunkMetadataMerger(rules, pick_last, keep)
    assert m.merger_map is rules and m.default_merger is pick_last and m.retained_keys is keep
    assert ChunkMetadataMerger.__bases__ == (object,)
    assert ChunkMetadataMerger.__module__ == "vexo_retrieval.chunk_processor.chunk_metadata_merger"
    assert untyped(ChunkMetadataMerger) == (
        "(merger_func_map=None, default_merger_func=None, retained_keys=None)"
    )


@pytest.mark.parametrize(
    ("kwargs", "metadatas", "expected"),
    [
        ({}, [], {}),
        ({}, [{"a": 1, "b": None}], {"a": 1, "b": None}),
        ({}, [{"a": 1, "b": 2}, {"a": 3}], {"a": 1}),
        (
            {},
            [{"prev_chunk_id": "a", "next_chunk_id": "c", "x": 1}, {"prev_chunk_id": "b", "next_chunk_id": "d", "x": 2}],
            {"prev_chunk_id": "a", "next_chunk_id": "d", "x": 1},
        ),
        ({"merger_func_map": {}}, [{"prev_chunk_id": "a", "next_chunk_id": "c"}, {"prev_chunk_id": "b", "next_chunk_id": "d"}], {"prev_chunk_id": "a", "next_chunk_id": "c"}),
        ({"retained_keys": set()}, [{"a": 1}, {"a": 2}], {}),
        ({"retained_keys": {"a"}}, [{"a": 1, "b": 2}, {"a": 3, "b": 4}], {"a": 1}),
        ({"default_merger_func": lambda v: None}, [{"a": 1}], {"a": None}),
        ({"merger_func_map": {"n": sum}}, [{"n": 1}, {"n": 2}, {"n": 4}], {"n": 7}),
    ],
)
def test_metadata_merge_table(kwargs, metadatas, expected):
    before = [dict(m) for m in metadatas]
    merged = ChunkMetadataMerger(**kwargs).merge(metadatas)
    assert merged == expected
    assert metadatas == before and all(merged is not m for m in metadatas)


def test_missing_retained_key_is_a_coded_error():
    m = ChunkMetadataMerger(retained_keys={"a", "page"})
    with pytest.raises(RetrievalValueError) as e:
        m.merge([{"a": 1, "page": 2}, {"a": 1}])
    assert e.value.message == (
        "The following keys are missing in the metadata: {'page'}. Add the missing keys to the chunk metadata and retry."
    )
    with pytest.raises(TypeError):
        ChunkMetadataMerger(retained_keys=["a"]).merge([{"a": 1}])


def test_merge_goes_through_the_instance_and_reads_attributes_at_call_time():
    calls = []

    class Spy(ChunkMetadataMerger):
        def _get_retained_keys(self, metadatas):
            calls.append(len(metadatas))
            return ["b"]

    spy = Spy()
    assert spy.merge([]) == {} and calls == []
    assert spy.merge([{"b": 1}, {"b": 2}]) == {"b": 1} and calls == [2]
    spy.default_merger = pick_last
    assert spy.merge([{"b": 1}, {"b": 2}]) == {"b": 2}


@pytest.mark.parametrize("make", [iter, lambda ms: (m for m in ms)], ids=["iterator", "generator"])
def test_a_one_shot_iterable_is_merged_like_its_list(make):
    seen = []

    class Spy(ChunkMetadataMerger):
        def _get_retained_keys(self, metadatas):
            seen.append(metadatas)
            return super()._get_retained_keys(metadatas)

    metadatas = [{"prev_chunk_id": "a", "next_chunk_id": "c", "x": 1}, {"prev_chunk_id": "b", "next_chunk_id": "d", "x": 2}]
    assert Spy().merge(make(metadatas)) == {"prev_chunk_id": "a", "next_chunk_id": "d", "x": 1}
    assert seen == [metadatas]
    assert Spy().merge(make([])) == {} and len(seen) == 1
