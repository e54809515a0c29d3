"""The chunk-processor base, duplicate removal and the metadata merger, from the host's side."""

from __future__ import annotations

import asyncio
import inspect
import random
from abc import ABC

import pytest

from conftest import untyped
from vexo_core.schema import Chunk, Component
from vexo_core.schema.component import is_main

import chunk_reference as ref
from vexo_retrieval.chunk_processor import ChunkMetadataMerger, DedupeChunkProcessor, pick_first, pick_last
from vexo_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError

NOT_CHUNKS = "All items in the chunks list must be chunks. Remove the invalid items and retry."
NOT_IMPLEMENTED = (
    "The requested operation is not supported by this retrieval component. Use a supported operation or component."
)


def run(coro):
    return asyncio.run(coro)


class Recorder(BaseChunkProcessor):
    """Returns a marker and remembers what its hook received."""

    def __init__(self):
        self.received = []

    async def _process_chunks(self, chunks):
        self.received.append(chunks)
        return "hook result"


class CallsBase(BaseChunkProcessor):
    async def _process_chunks(self, chunks):
        return await super()._process_chunks(chunks)


class SubChunk(Chunk):
    pass


# --- base ----------------------------------------------------------------------------


def test_base_class_shape():
    assert BaseChunkProcessor.__bases__ == (Component, ABC)
    assert BaseChunkProcessor.__module__ == "vexo_retrieval.chunk_processor.chunk_processor"
    assert BaseChunkProcessor.__qualname__ == "BaseChunkProcessor"
    assert BaseChunkProcessor.__abstractmethods__ == frozenset({"_process_chunks"})
    assert is_main(BaseChunkProcessor.process_chunks)
    assert not is_main(BaseChunkProcessor._process_chunks)
    assert inspect.iscoroutinefunction(BaseChunkProcessor.process_chunks)
    assert untyped(BaseChunkProcessor.process_chunks) == "(self, chunks)"
    assert "__init__" not in vars(BaseChunkProcessor)
    with pytest.raises(TypeError):
        BaseChunkProcessor()

    class Incomplete(BaseChunkProcessor):
        pass

    with pytest.raises(TypeError):
        Incomplete()


def test_check_passes_chunks_and_hands_over_the_same_object(chunk):
    p = Recorder()
    coro = p.process_chunks([])
    assert asyncio.iscoroutine(coro)
    coro.close()
    assert run(p.process_chunks([])) == "hook result"
    items = (chunk("a"), SubChunk(id="b"))
    assert run(p.process_chunks(chunks=items)) == "hook result"
    assert p.received[0] == [] and p.received[1] is items


@pytest.mark.parametrize("bad", ["text", {"id": "x"}, None, 3])
def test_a_non_chunk_item_is_refused_before_the_hook(chunk, bad):
    p = Recorder()
    coro = p.process_chunks([chunk("a"), chunk("b"), bad])
    assert p.received == []  # nothing runs before the coroutine is awaited
    with pytest.raises(RetrievalValueError) as e:
        run(coro)
    assert e.value.message == NOT_CHUNKS
    assert p.received == []


def test_a_value_that_cannot_be_iterated_is_the_hosts_type_error():
    with pytest.raises(TypeError) as e:
        run(Recorder().process_chunks(None))
    assert not isinstance(e.value, RetrievalValueError)


def test_base_hook_raises_the_bare_coded_error(chunk):
    with pytest.raises(RetrievalNotImplementedError) as e:
        run(CallsBase().process_chunks([chunk("a")]))
    assert e.value.message == NOT_IMPLEMENTED


# --- duplicate removal ---------------------------------------------------------------------


def dedupe(chunks):
    return run(DedupeChunkProcessor().process_chunks(chunks))


def test_dedupe_shape():
    assert DedupeChunkProcessor.__bases__ == (BaseChunkProcessor,)
    assert DedupeChunkProcessor.__module__ == "vexo_retrieval.chunk_processor.dedupe_chunk_processor"
    assert set(vars(DedupeChunkProcessor)) & {"process_chunks", "__init__"} == set()
    assert not is_main(DedupeChunkProcessor._process_chunks)


def test_dedupe_worked_example(chunk):
    a = chunk("a", content="x", metadata={"source": "s1"})
    b = chunk("b", content="y", metadata={"source": "s2"})
    c = chunk("c", content="z")
    a2 = chunk("a", content="x")
    d = chunk("d", content="y", metadata={"source": "s2"})
    out = dedupe([a, b, c, a2, d])
    assert [x.id for x in out] == ["a", "b", "c"]
    assert out[0] is a and out[2] is c
    assert out[1] is not b and type(out[1]) is Chunk
    assert out[1].content == "y"
    assert out[1].metadata == {"source": "s2", "dupes": {"d": {"source": "s2"}}}
    assert out[1].metadata["dupes"]["d"] is d.metadata
    assert b.metadata == {"source": "s2"}


@pytest.mark.parametrize(
    ("pairs", "expected"),
    [
        # (id, content) pairs in; (id, record ids) out
        ([], []),
        ([("a", "x"), ("b", "y")], [("a", None), ("b", None)]),
        ([("a", "x"), ("a", "y")], [("a", None)]),
        ([("1", "x"), ("2", "x"), ("2", "y")], [("1", ["2"])]),
        ([("a", ""), ("b", ""), ("c", " "), ("d", "")], [("a", ["b", "d"]), ("c", None)]),
        ([("a", "X"), ("b", "x"), ("c", "x ")], [("a", None), ("b", None), ("c", None)]),
        ([("a", "é\U0001f600"), ("b", "é\U0001f600"), ("c", "e\U0001f600")], [("a", ["b"]), ("c", None)]),
    ],
)
def test_dedupe_table(chunk, pairs, expected):
    chunks = [chunk(i, content=c, metadata={"n": n}) for n, (i, c) in enumerate(pairs)]
    out = dedupe(chunks)
    got = [(x.id, list(x.metadata["dupes"]) if "dupes" in x.metadata else None) for x in out]
    assert got == expected


def test_dedupe_scores_and_existing_records(chunk):
    kept = chunk("k", content="same", score=0.75, metadata={"dupes": {"old": {}}, "z": 1})
    out = dedupe([kept, chunk("n", content="same", score=0.1)])
    # The kept chunk keeps its own score; the new record replaces the old one in place.
    assert out[0].score == 0.75
    assert list(out[0].metadata) == ["dupes", "z"]
    assert out[0].metadata["dupes"] == {"n": {}}
    assert kept.metadata == {"dupes": {"old": {}}, "z": 1}
    alone = chunk("k", content="same", score=0.5, metadata={"dupes": {"old": {}}})
    assert dedupe([alone])[0] is alone


def test_dedupe_rebuilds_subclass_chunks_as_plain_chunks():
    out = dedupe([SubChunk(id="a", content="x"), SubChunk(id="b", content="x")])
    assert type(out[0]) is Chunk and out[0].metadata == {"dupes": {"b": {}}}


def test_dedupe_agrees_with_plain_rules(chunk):
    rng = random.Random(5)
    contents = ["", "x", "X", "é", "\U0001f600", "tea\u2028", "a" * 300, "a" * 299 + "b"]
    for _ in range(300):
        chunks = [
            chunk(
                rng.choice("abcdefgh"),
                content=rng.choice(contents),
                score=rng.choice([None, 0.5]),
                metadata=rng.choice([{}, {"k": rng.random()}, {"dupes": {"q": {}}}]),
            )
            for _ in range(rng.randint(0, 12))
        ]
        before = [c.model_dump() for c in chunks]
        got = [c.model_dump() for c in dedupe(chunks)]
        assert got == [c.model_dump() for c in ref.dedupe(chunks, Chunk)]
        assert [c.model_dump() for c in chunks] == before


def test_hook_overrides_in_host_subclasses_are_used(chunk):
    class Tagged(DedupeChunkProcessor):
        async def _process_chunks(self, chunks):
            out = await super()._process_chunks(chunks)
            return [c.id for c in out]

    assert run(Tagged().process_chunks([chunk("a"), chunk("a"), chunk("b")])) == ["a", "b"]


# --- metadata merger ---------------------------------------------------------------------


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
