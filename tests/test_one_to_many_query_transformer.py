"""The one-to-many transformer: every string of every input's answer, in one
flat list; no single-string output."""

from __future__ import annotations

import pytest
from pydantic import BaseModel

from query_transformer_fixtures import CallableLMInvoker, ScriptedLMInvoker, answer, recording, run, within
from vexo_inference.schema import LMOutput
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.query_transformer import OneToManyQueryTransformer
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer


def test_single_output_is_refused_before_any_request():
    invoker = ScriptedLMInvoker([])
    transformer = OneToManyQueryTransformer(lm_invoker=invoker, on_error="keep")
    assert OneToManyQueryTransformer.supports_single_output is False
    assert "supports_single_output" in vars(OneToManyQueryTransformer)
    for query in ("q", None, ["a"], 3):
        with pytest.raises(RetrievalNotImplementedError, match="return_str=True"):
            run(transformer.transform(query, return_str=True))
    assert invoker.calls == []


def test_expansions_of_all_inputs_in_one_list():
    invoker = ScriptedLMInvoker({"a": ["a1", "a2"], "b": "b1", "c": ["c1", "c2", "a1"]}, rendezvous=3)
    transformer = OneToManyQueryTransformer(lm_invoker=invoker)
    assert within(transformer.transform(["a", "b", "c"])) == ["a1", "a2", "b1", "c1", "c2", "a1"]
    assert invoker.max_concurrent == 3


@pytest.mark.parametrize(
    "query, sent",
    [("q", [{"query": "q"}]), ({"query": "q", "n": 3}, [{"query": "q", "n": 3}]), (["a", "b"], [{"query": "a"}, {"query": "b"}]),
     ([], [])],
)
def test_requests_are_those_of_the_one_to_one_transformer(query, sent):
    transformer = recording(OneToManyQueryTransformer)(lm_invoker=answer("x"))
    run(transformer.transform(query))
    assert transformer.__dict__.get("sent", []) == sent


@pytest.mark.parametrize(
    "per_input, expected",
    [
        ([["x", "y", "z"]], ["x", "y", "z"]),
        ([["x", "y"], "z"], ["x", "y", "z"]),
        ([[], "z"], ["z"]),
        ([[], []], []),
        (["", ["", "d"]], ["", "", "d"]),
    ],
)
def test_what_each_extract_contributes(per_input, expected):
    outputs = iter(per_input)
    transformer = OneToManyQueryTransformer(lm_invoker=answer("x"), extract_func=lambda result: next(outputs))
    assert run(transformer.transform([f"q{i}" for i in range(len(per_input))])) == expected


@pytest.mark.parametrize(
    "extracted, message",
    [
        (["a", 1], "Expected list of strings, but found non-string items in: ['a', 1]. Update the extractor to return only strings and retry."),
        ([None], "Expected list of strings, but found non-string items in: [None]. Update the extractor to return only strings and retry."),
        ({"k": "v"}, "The extraction result is not a string or list: {'k': 'v'}. Update the extractor to return a string or list and retry."),
        (None, "The extraction result is not a string or list: None. Update the extractor to return a string or list and retry."),
        (7, "The extraction result is not a string or list: 7. Update the extractor to return a string or list and retry."),
    ],
)
def test_extracts_that_are_refused(extracted, message):
    transformer = OneToManyQueryTransformer(lm_invoker=answer("x"), extract_func=lambda result: extracted)
    with pytest.raises(RetrievalValueError) as caught:
        run(transformer.transform("q"))
    assert str(caught.value) == message
    assert run(OneToManyQueryTransformer(lm_invoker=answer("x"), extract_func=lambda r: extracted, on_error="keep").transform("q")) == ["q"]


def test_default_extractor_keeps_every_text_and_every_string_value():
    assert run(OneToManyQueryTransformer(lm_invoker=answer(LMOutput(texts=["a", "b", "a"]))).transform("q")) == ["a", "b", "a"]
    structured = answer({"queries": ["x", "y"], "count": 2, "note": "n"})
    assert run(OneToManyQueryTransformer(lm_invoker=structured).transform("q")) == ["x", "y", "n"]


class Expansion(BaseModel):
    queries: list[str]


def test_structured_output_with_a_key_extractor():
    good = CallableLMInvoker(lambda m: '{"queries": ["p", "q"]}', response_schema=Expansion)
    extract = BaseQueryTransformer.json_extractor("queries")
    assert run(OneToManyQueryTransformer(lm_invoker=good, extract_func=extract).transform("q")) == ["p", "q"]
    # Malformed structured output: the text did not validate, so the extractor meets text.
    malformed = CallableLMInvoker(lambda m: '{"queries": "not a list"', response_schema=Expansion)
    with pytest.raises((KeyError, TypeError)):
        run(OneToManyQueryTransformer(lm_invoker=malformed, extract_func=extract).transform("q"))
    assert run(OneToManyQueryTransformer(lm_invoker=malformed, extract_func=extract, on_error="keep").transform("q")) == ["q"]


def test_normalisation_is_the_base_class_own():
    class Shouting(OneToManyQueryTransformer):
        @staticmethod
        def _normalize_lm_output(lm_output):
            return "changed"

    assert run(Shouting(lm_invoker=answer("same")).transform("q")) == ["same"]


def test_the_readme_example_expands_a_query(run_py):
    from pathlib import Path

    example = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"
    lines = run_py(f"import runpy; runpy.run_path({str(example)!r}, run_name='__main__')").splitlines()
    at = lines.index("expanded queries: ['green tea water temperature', 'brew green tea below boiling']")
    assert lines[at + 1].startswith("  'green tea water temperature': ['water-1'")
