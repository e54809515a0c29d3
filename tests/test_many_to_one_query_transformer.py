"""The many-to-one transformer: one model request per call, list inputs
combined first, at most one string out."""

from __future__ import annotations

import typing

import pytest

from query_transformer_fixtures import CallableLMInvoker, ScriptedLMInvoker, answer, recording, run
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.query_transformer import ManyToOneQueryTransformer

Recording = recording(ManyToOneQueryTransformer)


@pytest.mark.parametrize(
    "query, sent",
    [
        (["a", "b"], {"query": "a\n\nb"}),
        ("one question", {"query": "one question"}),
        ([], {"query": ""}),
        (["only"], {"query": "only"}),
        ({"history": ["hi", "there"], "query": "q", "n": 3, "none": None},
         {"history": "hi\n\nthere", "query": "q", "n": 3, "none": None}),
        ({}, {}),
    ],
)
def test_one_request_with_combined_lists(query, sent):
    transformer = Recording(lm_invoker=answer("condensed"))
    assert run(transformer.transform(query)) == ["condensed"]
    assert transformer.sent == [sent]


def test_a_custom_combine_function_gets_the_callers_list():
    received = []

    def combine(queries):
        received.append(queries)
        return {"not": "a string"}

    transformer = Recording(lm_invoker=answer("x"), combine_func=combine)
    assert transformer.combine_func is combine
    items = ["a", "b"]
    run(transformer.transform(items))
    assert received[0] is items and transformer.sent == [{"query": {"not": "a string"}}]
    run(transformer.transform("s"))
    assert len(received) == 1


def test_default_combine_function():
    combine = ManyToOneQueryTransformer._default_combine_func
    assert combine(["a", "b", "c"]) == "a\n\nb\n\nc" and combine([]) == "" and combine(["x"]) == "x"
    assert typing.get_type_hints(combine) == {"queries": list[str], "return": str}
    transformer = ManyToOneQueryTransformer(lm_invoker=answer("x"))
    assert transformer.combine_func is ManyToOneQueryTransformer._default_combine_func
    with pytest.raises(TypeError):
        combine(["a", 1])


@pytest.mark.parametrize(
    "extracted, expected, single",
    [("", [""], ""), ([], [], None), (["first", "second"], ["first"], "first"), ("text", ["text"], "text")],
)
def test_what_comes_out(extracted, expected, single):
    transformer = ManyToOneQueryTransformer(lm_invoker=answer("x"), extract_func=lambda result: extracted)
    assert run(transformer.transform(["a", "b"])) == expected
    assert run(transformer.transform(["a", "b"], return_str=True)) == single


@pytest.mark.parametrize(
    "extracted, message",
    [
        (["a", 1], "Expected list of strings, but found non-string items in: ['a', 1]. Update the extractor to return only strings and retry."),
        ({"k": 1}, "The extraction result is not a string or list: {'k': 1}. Update the extractor to return a string or list and retry."),
        (None, "The extraction result is not a string or list: None. Update the extractor to return a string or list and retry."),
    ],
)
def test_extracts_that_are_refused(extracted, message):
    transformer = ManyToOneQueryTransformer(lm_invoker=answer("x"), extract_func=lambda result: extracted)
    with pytest.raises(RetrievalValueError) as caught:
        run(transformer.transform("q"))
    assert str(caught.value) == message


def test_default_extractor_keeps_the_first_string():
    assert run(ManyToOneQueryTransformer(lm_invoker=answer(["x", "y"])).transform("q")) == ["x"]
    assert run(ManyToOneQueryTransformer(lm_invoker=answer({"n": 1, "s": "v"})).transform("q")) == ["v"]
    assert run(ManyToOneQueryTransformer(lm_invoker=answer({"n": 1})).transform("q", return_str=True)) is None


@pytest.mark.parametrize("policy, expected", [("keep", ["a", "1"]), ("empty", [])])
def test_a_list_the_default_combine_cannot_join(policy, expected):
    invoker = ScriptedLMInvoker([])
    assert run(ManyToOneQueryTransformer(lm_invoker=invoker, on_error=policy).transform(["a", 1])) == expected
    with pytest.raises(TypeError):
        run(ManyToOneQueryTransformer(lm_invoker=invoker).transform(["a", 1]))
    assert invoker.calls == []


def test_one_request_whatever_the_number_of_inputs():
    invoker = ScriptedLMInvoker(["merged"])
    assert run(ManyToOneQueryTransformer(lm_invoker=invoker).transform([str(i) for i in range(50)])) == ["merged"]
    assert len(invoker.calls) == 1


def test_prompt_variables_that_cannot_be_keywords():
    with pytest.raises(TypeError):
        run(ManyToOneQueryTransformer(lm_invoker=answer("x")).transform({1: "a"}))
    assert run(ManyToOneQueryTransformer(lm_invoker=answer("x"), on_error="keep").transform({1: "a"})) == ["a"]


def test_a_failing_model():
    def down(messages):
        raise ConnectionError("down")

    with pytest.raises(ConnectionError):
        run(ManyToOneQueryTransformer(lm_invoker=CallableLMInvoker(down)).transform(["a", "b"]))
    assert run(ManyToOneQueryTransformer(lm_invoker=CallableLMInvoker(down), on_error="keep").transform(["a", "b"])) == ["a", "b"]


@pytest.mark.parametrize("query", [None, 5, ("a", "b"), b"q"])
def test_the_hook_refuses_other_query_types_when_awaited(query):
    # transform refuses these first; a subclass that calls the hook itself
    # gets the hook's own refusal, and no request is made.
    invoker = ScriptedLMInvoker(["x"])
    pending = ManyToOneQueryTransformer(lm_invoker=invoker)._transform(query)  # binding checks nothing
    with pytest.raises(RetrievalValueError) as raised:
        run(pending)
    assert raised.value.message == (
        "The query type is unsupported. Pass a string, list of strings, or dictionary and retry."
    )
    assert invoker.calls == []
