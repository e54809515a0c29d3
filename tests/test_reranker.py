"""The reranker base: the input contract every reranker shares.

The hook is implemented here in Python, as a host subclass would, so the
checks are observed from outside: what reached the hook, and what was refused.
"""

from __future__ import annotations

import asyncio
import inspect
import typing
from abc import ABC

import pytest

from conftest import untyped
from vexo_core.schema import Chunk, Component
from vexo_core.schema.component import is_main
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker

CHUNKS_MESSAGE = "The chunks for reranker must be a `list` of chunks. Pass a list of chunks and retry."
QUERY_MESSAGE = "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry."


class Recorder(BaseReranker):
    def __init__(self):
        super().__init__()
        self.calls = []

    async def _rerank(self, chunks, query=None):
        self.calls.append((chunks, query))
        return ("hook", chunks, query)


class Lenient(Recorder):
    _require_query = False


class CallsBase(BaseReranker):
    async def _rerank(self, chunks, query=None):
        return await super()._rerank(chunks, query)


class SubChunk(Chunk):
    pass


class ChunkList(list):
    pass


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def chunks():
    return [Chunk(id="a", content="alpha"), Chunk(id="b", content="beta")]


def test_class_shape():
    assert BaseReranker.__mro__[1:3] == (Component, ABC)
    assert BaseReranker.__module__ == "vexo_retrieval.reranker.reranker"
    assert BaseReranker._require_query is True
    assert typing.get_type_hints(BaseReranker)["_require_query"] is bool
    assert is_main(BaseReranker.rerank)
    assert inspect.iscoroutinefunction(BaseReranker.rerank)
    assert inspect.iscoroutinefunction(BaseReranker._rerank)
    assert BaseReranker._rerank.__isabstractmethod__
    for method in (BaseReranker.rerank, BaseReranker._rerank):
        assert untyped(method) == "(self, chunks, query=None)"
        assert typing.get_type_hints(method) == {"chunks": list[Chunk], "query": str | None, "return": list[Chunk]}
    hints = typing.get_type_hints(BaseReranker._contains_invalid_element)
    assert hints == {"chunks": list[typing.Any], "return": bool}
    assert typing.get_type_hints(BaseReranker._validate_input) == {"kwargs": dict[str, typing.Any], "return": type(None)}
    with pytest.raises(TypeError):
        BaseReranker()
    with pytest.raises(TypeError):
        type("Half", (BaseReranker,), {})()


def test_hook_gets_the_callers_objects(chunks):
    r = Recorder()
    query = " a query "
    result = run(r.rerank(chunks, query))
    assert result[0] == "hook" and result[1] is chunks and result[2] is query
    assert run(r.rerank(chunks=[], query="q"))[1] == []
    sub = ChunkList([SubChunk(id="s", content="x")])
    assert run(r.rerank(sub, "q"))[1] is sub


@pytest.mark.parametrize(
    "bad_chunks",
    [None, (), "abc", {"a"}, (c for c in []), [Chunk(id="a"), "not a chunk"], [None], {"a": 1}],
    ids=["none", "tuple", "str", "set", "generator", "mixed", "list-of-none", "dict"],
)
def test_chunks_must_be_a_list_of_chunks(bad_chunks):
    r = Recorder()
    with pytest.raises(RetrievalValueError) as info:
        run(r.rerank(bad_chunks, None))  # both wrong: the chunk message wins
    assert info.value.message == CHUNKS_MESSAGE
    assert r.calls == []


@pytest.mark.parametrize("query", [None, "", "   ", "\n\n", "\t", b"bytes", 42, ["q"]])
def test_query_must_be_a_non_blank_string(chunks, query):
    r = Recorder()
    with pytest.raises(RetrievalValueError) as info:
        run(r.rerank(chunks, query))
    assert info.value.message == QUERY_MESSAGE
    assert r.calls == []


class StrSub(str):
    pass


def test_query_subclass_is_accepted(chunks):
    q = StrSub(" x ")
    assert run(Recorder().rerank(chunks, q))[2] is q


@pytest.mark.parametrize("query", [None, 42, "", "  "])
def test_without_required_query_anything_goes_through(chunks, query):
    r = Lenient()
    assert run(r.rerank(chunks[:1], query))[2] is query
    with pytest.raises(RetrievalValueError, match="chunks for reranker"):
        run(r.rerank((chunks[0],), None))


def test_require_query_is_read_on_the_instance(chunks):
    r = Recorder()
    r._require_query = False
    assert run(r.rerank(chunks, None))[2] is None


def test_overridden_element_check_is_used(chunks):
    class Strict(Recorder):
        def _contains_invalid_element(self, items):
            return True

    with pytest.raises(RetrievalValueError):
        run(Strict().rerank(chunks, "q"))


def test_base_hook_raises_bare_not_implemented(chunks):
    with pytest.raises(RetrievalNotImplementedError) as info:
        run(CallsBase().rerank(chunks, "q"))
    assert info.value.message == RetrievalNotImplementedError.default_message


def test_helpers(chunks):
    r = Recorder()
    assert r._contains_invalid_element([]) is False
    assert r._contains_invalid_element(chunks) is False
    assert r._contains_invalid_element([*chunks, 1]) is True
    # Called directly with an iterator, it takes nothing after the first non-chunk.
    items = iter([chunks[0], 1, chunks[1], "rest"])
    assert r._contains_invalid_element(items) is True
    assert list(items) == [chunks[1], "rest"]
    kwargs = {"a": 1}
    assert r._validate_input(kwargs) is None and kwargs == {"a": 1}


def test_hook_errors_pass_unchanged(chunks):
    class Boom(Exception):
        pass

    class Failing(BaseReranker):
        async def _rerank(self, chunks, query=None):
            raise Boom("x")

    with pytest.raises(Boom):
        run(Failing().rerank(chunks, "q"))


def test_calling_only_binds():
    r = Recorder()
    coro = r.rerank(None)  # nothing is checked before the await
    assert asyncio.iscoroutine(coro)
    coro.close()
    with pytest.raises(TypeError):
        r.rerank()
