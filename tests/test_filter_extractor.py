"""The filter-extractor base: the query check and the hand-off to the hook."""

from __future__ import annotations

import asyncio
import inspect
from abc import ABC

import pytest
from pydantic import ValidationError

from vexo_core.schema import Component
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
from vexo_retrieval.filter_extractor.schema import FilterExtractionResult

EMPTY = "The query is empty or not a string. Pass a non-empty string and retry."


class Recording(BaseFilterExtractor):
    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = result
        self.error = error

    async def _extract(self, query, history=None):
        self.calls.append((query, history))
        if self.error is not None:
            raise self.error
        return self.result if self.result is not None else FilterExtractionResult(query=query.strip())


def run(coro):
    return asyncio.run(coro)


def test_class_shape():
    assert BaseFilterExtractor.__bases__ == (Component, ABC)
    assert inspect.iscoroutinefunction(BaseFilterExtractor.extract)
    assert inspect.iscoroutinefunction(BaseFilterExtractor._extract)
    assert BaseFilterExtractor._extract.__isabstractmethod__
    assert not getattr(BaseFilterExtractor.extract, "__isabstractmethod__", False)
    for fn in (BaseFilterExtractor.extract, BaseFilterExtractor._extract):
        sig = inspect.signature(fn)
        assert list(sig.parameters) == ["self", "query", "history"]
        assert sig.parameters["history"].default is None
        # Kept as text, resolved only when asked for.
        assert fn.__annotations__ == {
            "query": "str", "history": "list[Message] | None", "return": "FilterExtractionResult"}
        assert sig.return_annotation is FilterExtractionResult
    with pytest.raises(TypeError):
        BaseFilterExtractor()

    class Incomplete(BaseFilterExtractor):
        pass

    with pytest.raises(TypeError):
        Incomplete()


@pytest.mark.parametrize("query", ["", "   ", "\n\t", None, 5, ["q"], b"q"])
def test_bad_queries_are_refused_before_the_hook(query):
    extractor = Recording()
    with pytest.raises(RetrievalValueError) as info:
        run(extractor.extract(query))
    assert str(info.value) == EMPTY
    assert extractor.calls == []


def test_query_and_history_reach_the_hook_unchanged():
    extractor = Recording()
    query = "  department HR  "
    history = []
    run(extractor.extract(query))
    run(extractor.extract(query, history))
    run(extractor.extract(query=query, history=None))
    (q1, h1), (q2, h2), (_, h3) = extractor.calls
    assert q1 is query and q2 is query
    assert h1 is None and h2 is history and h3 is None


def test_hook_is_called_by_position_and_keyword():
    seen = []

    class Strict(BaseFilterExtractor):
        async def _extract(self, query, /, *, history=None):
            seen.append((query, history))
            return "anything"

    assert run(Strict().extract("q", ["h"])) == "anything"
    assert seen == [("q", ["h"])]


def test_result_is_returned_as_is():
    marker = object()
    assert run(Recording(result=marker).extract("q")) is marker


def test_hook_errors_pass_unchanged():
    for error in (RetrievalValueError("own"), KeyError("k")):
        with pytest.raises(type(error)) as info:
            run(Recording(error=error).extract("q"))
        assert info.value is error
    try:
        FilterExtractionResult()
    except ValidationError as validation:
        with pytest.raises(ValidationError) as info:
            run(Recording(error=validation).extract("q"))
        assert info.value is validation


def test_str_subclass_is_a_query():
    class Text(str):
        pass

    extractor = Recording()
    run(extractor.extract(Text(" x ")))
    assert type(extractor.calls[0][0]) is Text


def test_calling_without_awaiting_does_nothing():
    extractor = Recording()
    coro = extractor.extract(None)
    assert asyncio.iscoroutine(coro)
    coro.close()
    assert extractor.calls == []


def test_base_hook_raises_its_message():
    class CallsUp(BaseFilterExtractor):
        async def _extract(self, query, history=None):
            return await super()._extract(query, history=history)

    with pytest.raises(RetrievalNotImplementedError) as info:
        run(CallsUp().extract("q"))
    assert str(info.value) == "Subclasses must implement _extract(). Implement _extract() in the subclass and retry."


def test_signature_binding_errors_at_call():
    with pytest.raises(TypeError):
        Recording().extract()
    with pytest.raises(TypeError):
        Recording().extract("q", None, None)
