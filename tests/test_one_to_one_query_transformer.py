"""The one-to-one transformer: one model call per input, all of a call run
together, one string per input in input order; and the constructor that the
three language-model transformers share."""

from __future__ import annotations

import asyncio
import inspect
import logging
import typing

import pytest

from conftest import untyped
from query_transformer_fixtures import CallableLMInvoker, ScriptedLMInvoker, answer, processor, recording, run, within
from vexo_inference.component import LMComponent
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.schema import LMOutput
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.query_transformer import (
    ManyToOneQueryTransformer,
    OneToManyQueryTransformer,
    OneToOneQueryTransformer,
)
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling

LM_TRANSFORMERS = [OneToOneQueryTransformer, OneToManyQueryTransformer, ManyToOneQueryTransformer]
EXACTLY_ONE = "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry."
DEPRECATED = "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead."


def upper_invoker(**kwargs):
    """Answers with the user message in capitals."""
    return CallableLMInvoker(lambda messages: messages[-1].text.upper(), **kwargs)


# ---------------------------------------------------------------------------
# The shared constructor


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
def test_class_shape(cls):
    assert cls.__mro__[1:3] == (BaseQueryTransformer, LMComponent)
    assert cls.prompt_vars == {"query"}
    combine = ", combine_func=None" if cls is ManyToOneQueryTransformer else ""
    assert untyped(cls.__init__) == (
        f"(self, lm_request_processor=None, extract_func=None{combine}, on_error=<ErrorHandling.RAISE: 'raise'>, *, "
        "lm_invoker=None, fallback_lms=None)"
    )
    hints = typing.get_type_hints(cls.__init__)
    assert hints["lm_invoker"] == BaseLMInvoker | None and hints["fallback_lms"] == list[BaseLMInvoker] | None
    assert hints["on_error"] is ErrorHandling
    assert inspect.iscoroutinefunction(cls._transform)
    assert "_transform" in vars(cls) and "transform" not in vars(cls)


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
def test_construction_with_an_invoker(cls):
    invoker, fallback = upper_invoker(), answer("fallback")

    def extract(result):
        return result

    transformer = cls(extract_func=extract, on_error="keep", lm_invoker=invoker, fallback_lms=[fallback])
    assert transformer.lm_invoker is invoker and transformer.fallback_lms == [fallback]
    assert transformer.extract_func is extract and transformer.on_error == "keep"
    plain = cls(lm_invoker=invoker)
    assert plain.fallback_lms == [] and plain.extract_func is BaseQueryTransformer._default_extract_func
    assert plain.on_error is ErrorHandling.RAISE


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
def test_construction_with_a_legacy_processor(cls, caplog):
    caplog.set_level(logging.WARNING)
    invoker, fallback = upper_invoker(), answer("f")
    transformer = cls(processor(invoker, fallback_lms=[fallback]))
    assert transformer.lm_invoker is invoker and transformer.fallback_lms == [fallback]
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(cls.__name__, DEPRECATED)]
    assert run(transformer.transform("abc")) == ["ABC"]


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, EXACTLY_ONE),
        ({"lm_request_processor": "set later", "lm_invoker": "set later"}, EXACTLY_ONE),
        ({"fallback_lms": ["set later"]}, EXACTLY_ONE),
        ({"lm_request_processor": "set later", "fallback_lms": ["set later"]}, "fallback_lms cannot be combined"),
    ],
)
def test_construction_errors_come_before_any_initialiser(cls, kwargs, message):
    kwargs = {k: (processor() if k == "lm_request_processor" else answer("x") if k == "lm_invoker" else [answer("f")])
              for k in kwargs}
    instance = cls.__new__(cls)
    with pytest.raises(RetrievalValueError, match=message):
        instance.__init__(**kwargs)
    assert vars(instance) == {}


@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
def test_a_bad_invoker_fails_in_the_model_component(cls):
    with pytest.raises(TypeError):
        cls(lm_invoker="not an invoker")


class Unprintable(Exception):
    """An error whose text cannot be made."""

    def __str__(self):
        raise RuntimeError("cannot print")


@pytest.mark.parametrize("error", [ConnectionError("down"), Unprintable()], ids=["plain", "unprintable"])
@pytest.mark.parametrize("cls", LM_TRANSFORMERS)
def test_fallback_invokers_answer_when_the_invoker_fails(cls, error):
    def down(messages):
        raise error

    transformer = cls(lm_invoker=CallableLMInvoker(down), fallback_lms=[upper_invoker()])
    assert run(transformer.transform("abc")) == ["ABC"]


# ---------------------------------------------------------------------------
# One-to-one


def test_three_inputs_run_together_and_keep_their_order():
    invoker = ScriptedLMInvoker({"a": "A", "b": "B", "c": "C"}, rendezvous=3)
    transformer = OneToOneQueryTransformer(lm_invoker=invoker)
    assert within(transformer.transform(["a", "b", "c"])) == ["A", "B", "C"]
    assert invoker.max_concurrent == 3


def test_results_keep_input_order_whatever_order_answers_arrive_in():
    async def slow_first(messages):
        text = messages[-1].text
        await asyncio.sleep({"a": 0.03, "b": 0.01, "c": 0.0}[text])
        return text * 2

    transformer = OneToOneQueryTransformer(lm_invoker=CallableLMInvoker(slow_first))
    assert run(transformer.transform(["a", "b", "c"])) == ["aa", "bb", "cc"]


@pytest.mark.parametrize(
    "query, sent",
    [
        ("what is rag", [{"query": "what is rag"}]),
        ({"query": "q", "schema": "s"}, [{"query": "q", "schema": "s"}]),
        ({"topic": "t", "style": 3}, [{"topic": "t", "style": 3}]),
        ({}, [{}]),
        (["a", "b"], [{"query": "a"}, {"query": "b"}]),
        ([{"x": "1"}, "b"], [{"x": "1"}, {"query": "b"}]),
        ([], []),
    ],
)
def test_what_each_request_carries(query, sent):
    transformer = recording(OneToOneQueryTransformer)(lm_invoker=answer("out"))
    result = run(transformer.transform(query))
    assert transformer.__dict__.get("sent", []) == sent
    assert result == ["out"] * len(sent)


def test_an_empty_list_sends_nothing():
    invoker = ScriptedLMInvoker([])
    transformer = OneToOneQueryTransformer(lm_invoker=invoker)
    assert run(transformer.transform([])) == [] and run(transformer.transform([], return_str=True)) is None
    assert invoker.calls == []


def test_return_str_still_sends_every_request():
    invoker = ScriptedLMInvoker(["one", "two", "three"])
    assert run(OneToOneQueryTransformer(lm_invoker=invoker).transform(["a", "b", "c"], return_str=True)) == "one"
    assert len(invoker.calls) == 3


@pytest.mark.parametrize(
    "extracted, expected",
    [
        (["first", "second"], ["first", "first"]),
        ("text", ["text", "text"]),
        ("", ["", ""]),
    ],
)
def test_one_string_per_input(extracted, expected):
    transformer = OneToOneQueryTransformer(lm_invoker=answer("x"), extract_func=lambda result: extracted)
    assert run(transformer.transform(["a", "b"])) == expected


def test_an_input_whose_extract_is_empty_yields_nothing():
    outputs = iter([[], ["kept"]])
    transformer = OneToOneQueryTransformer(lm_invoker=answer("x"), extract_func=lambda result: next(outputs))
    assert run(transformer.transform(["a", "b"], return_str=True)) == "kept"


def test_each_result_carries_the_position_of_its_input():
    extracts = {"a": "A", "b": [], "c": ["C", "dropped"]}
    transformer = OneToOneQueryTransformer(
        lm_invoker=CallableLMInvoker(lambda messages: messages[-1].text), extract_func=extracts.__getitem__
    )
    assert run(transformer._transform_with_sources(["a", "b", "c"])) == (["A", "C"], [0, 2])
    assert run(transformer._transform_with_sources("c")) == (["C"], [0])
    assert run(transformer._transform_with_sources([])) == ([], [])


@pytest.mark.parametrize(
    "extracted, shown",
    [([1, "a"], "1"), ({"k": "v"}, "{'k': 'v'}"), (None, "None"), (3.5, "3.5"), ([None], "None")],
)
@pytest.mark.parametrize("policy", ["raise", "keep"])
def test_an_extract_that_is_not_a_string(extracted, shown, policy):
    transformer = OneToOneQueryTransformer(lm_invoker=answer("x"), extract_func=lambda result: extracted, on_error=policy)
    if policy == "keep":
        assert run(transformer.transform(["a", "b"])) == ["a", "b"]
        return
    with pytest.raises(RetrievalValueError) as caught:
        run(transformer.transform(["a", "b"]))
    assert str(caught.value) == (
        f"The extraction result is not a string: {shown}. Update the extractor to return a string and retry."
    )


@pytest.mark.parametrize(
    "output, expected",
    [
        (LMOutput(texts=["first", "second"]), "first"),
        (LMOutput(texts=["t"], structured_output={"n": 1, "a": "x", "b": ["y"]}), "x"),
        (LMOutput(texts=["only"]), "only"),
    ],
)
def test_default_extractor_picks_the_first_string(output, expected):
    assert run(OneToOneQueryTransformer(lm_invoker=answer(output)).transform("q")) == [expected]


def test_structured_output_without_strings_yields_nothing():
    transformer = OneToOneQueryTransformer(lm_invoker=answer({"n": 1}))
    assert run(transformer.transform("q")) == []


def test_json_extractor_as_extract_func():
    transformer = OneToOneQueryTransformer(
        lm_invoker=answer({"rewritten": "better query", "why": "clearer"}),
        extract_func=BaseQueryTransformer.json_extractor("rewritten"),
    )
    assert run(transformer.transform("q")) == ["better query"]
    missing = OneToOneQueryTransformer(lm_invoker=answer({"other": 1}), extract_func=BaseQueryTransformer.json_extractor("k"))
    with pytest.raises(KeyError, match="'k' not found"):
        run(missing.transform("q"))
    assert run(OneToOneQueryTransformer(lm_invoker=answer({"other": 1}), on_error="empty",
                                        extract_func=BaseQueryTransformer.json_extractor("k")).transform("q")) == []


@pytest.mark.parametrize("policy, expected", [("keep", ["a", "1"]), ("empty", [])])
def test_an_input_that_is_not_a_mapping_fails_under_the_policy(policy, expected):
    transformer = OneToOneQueryTransformer(lm_invoker=answer("x"), on_error=policy)
    assert run(transformer.transform(["a", 1])) == expected
    with pytest.raises(TypeError, match="must be a mapping"):
        run(OneToOneQueryTransformer(lm_invoker=answer("x")).transform(["a", 1]))


def test_a_dictionary_with_keys_that_are_not_strings():
    with pytest.raises(TypeError):
        run(OneToOneQueryTransformer(lm_invoker=answer("x")).transform({1: "a"}))


def test_the_subclass_hooks_are_used():
    class Shouting(OneToOneQueryTransformer):
        @staticmethod
        def _normalize_lm_output(lm_output):
            return lm_output.text + "!"

    assert run(Shouting(lm_invoker=answer("hey")).transform("q")) == ["hey!"]
    transformer = OneToOneQueryTransformer(lm_invoker=answer("x"))
    transformer.extract_func = lambda result: "replaced"
    assert run(transformer.transform("q")) == ["replaced"]


@pytest.mark.parametrize("policy", ["raise", "keep", "empty"])
def test_a_failing_model_under_each_policy(policy):
    def broken(messages):
        if messages[-1].text == "b":
            raise ConnectionError("model down")
        return "ok"

    transformer = OneToOneQueryTransformer(lm_invoker=CallableLMInvoker(broken), on_error=policy)
    if policy == "raise":
        with pytest.raises(ConnectionError, match="model down"):
            run(transformer.transform(["a", "b", "c"]))
    else:
        assert run(transformer.transform(["a", "b", "c"])) == (["a", "b", "c"] if policy == "keep" else [])


@pytest.mark.parametrize("bad", [42, object()])
def test_a_model_returning_the_wrong_type(bad):
    transformer = OneToOneQueryTransformer(lm_invoker=CallableLMInvoker(lambda messages: bad))
    with pytest.raises(TypeError, match="language model result"):
        run(transformer.transform("q"))
    assert run(OneToOneQueryTransformer(lm_invoker=CallableLMInvoker(lambda m: bad), on_error="keep").transform("q")) == ["q"]


def test_a_model_returning_nothing():
    # No text at all: the default extractor gets the empty text.
    assert run(OneToOneQueryTransformer(lm_invoker=CallableLMInvoker(lambda messages: None)).transform("q")) == [""]
    expand = OneToManyQueryTransformer(lm_invoker=CallableLMInvoker(lambda messages: None), extract_func=lambda r: r or [])
    assert run(expand.transform(["a", "b"])) == []


@pytest.mark.parametrize("policy", ["raise", "keep", "empty"])
def test_cancelling_mid_call_reaches_the_caller_and_the_requests(policy):
    invoker = ScriptedLMInvoker(["never"] * 3, delay=30)
    transformer = OneToOneQueryTransformer(lm_invoker=invoker, on_error=policy)

    async def main():
        task = asyncio.create_task(transformer.transform(["a", "b", "c"]))
        while len(invoker.calls) < 3:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0)
        return invoker._active

    assert within(main()) == 0


def test_a_model_cancelled_inside_reaches_the_caller():
    transformer = OneToOneQueryTransformer(lm_invoker=ScriptedLMInvoker(["x", asyncio.CancelledError()]), on_error="keep")
    with pytest.raises(asyncio.CancelledError):
        run(transformer.transform(["a", "b"]))


def test_the_first_failure_ends_the_call_and_the_others_still_finish():
    finished = []

    async def respond(messages):
        text = messages[-1].text
        if text == "bad":
            raise ValueError("bad input")
        await asyncio.sleep(0.01)
        finished.append(text)
        return text

    async def main():
        transformer = OneToOneQueryTransformer(lm_invoker=CallableLMInvoker(respond))
        with pytest.raises(ValueError, match="bad input"):
            await transformer.transform(["a", "bad", "c"])
        await asyncio.sleep(0.05)
        return sorted(finished)

    assert run(main()) == ["a", "c"]
