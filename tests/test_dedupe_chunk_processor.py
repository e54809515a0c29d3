"""Duplicate removal (vexo_retrieval.chunk_processor.dedupe_chunk_processor)."""

from __future__ import annotations

import asyncio
import random

import pytest

from vexo_core.schema import Chunk
from vexo_core.schema.component import is_main

import chunk_reference as ref
from vexo_retrieval.chunk_processor import DedupeChunkProcessor
from vexo_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor


def run(coro):
    return asyncio.run(coro)


class SubChunk(Chunk):
    pass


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
