"""The chunk-processor base (vexo_retrieval.chunk_processor.chunk_processor), from the host's side."""

from __future__ import annotations

import asyncio
import inspect
from abc import ABC

import pytest

from conftest import untyped
from vexo_core.schema import Chunk, Component
from vexo_core.schema.component import is_main

from vexo_retrieval.chunk_processor import DedupeChunkProcessor, MergingChunkProcessor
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


@pytest.mark.parametrize(
    "make",
    [
        lambda items: (c for c in items),
        iter,
        lambda items: map(lambda c: c, items),
        lambda items: filter(None, items),
        lambda items: reversed(items[::-1]),
    ],
    ids=["generator", "list-iterator", "map", "filter", "reversed"],
)
def test_an_iterator_reaches_the_hook_as_a_list_of_its_items(chunk, make):
    items = [chunk("a"), chunk("b")]
    p = Recorder()
    run(p.process_chunks(make(items)))
    (got,) = p.received
    assert type(got) is list and [id(c) for c in got] == [id(c) for c in items]
    assert [c.id for c in run(DedupeChunkProcessor().process_chunks(make(items)))] == ["a", "b"]
    assert [c.id for c in run(MergingChunkProcessor().process_chunks(make(items)))] == ["a", "b"]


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
