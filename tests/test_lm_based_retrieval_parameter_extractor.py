"""The language-model retrieval-parameter extractor: one request-processor call,
a dictionary answer or an empty dictionary, a swallowed failure logged."""

from __future__ import annotations

import asyncio
import json
import logging

import pytest

from vexo_inference.lm_invoker.callable_lm_invoker import CallableLMInvoker
from vexo_inference.request_processor import LMRequestProcessor, UsesLM
from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalTypeError
from vexo_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor
from vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import (
    BaseRetrievalParameterExtractor,
)
from vexo_retrieval.retrieval_parameter_extractor.validator.default_json_rules import DEFAULT_RETRIEVAL_SCHEMA


def run(coro):
    return asyncio.run(coro)


def processor(answer):
    """A real request processor over a local model answering with `answer`."""

    def respond(messages):
        if isinstance(answer, BaseException):
            raise answer
        return answer

    return LMRequestProcessor(CallableLMInvoker(respond), user_template="{query}")


class Scripted:
    """A processor stand-in recording the keywords of each call."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    async def process(self, **kwargs):
        self.calls.append(kwargs)
        return self.answer


def test_class_shape():
    assert LMBasedRetrievalParameterExtractor.__bases__ == (BaseRetrievalParameterExtractor, UsesLM)
    assert "extract_parameters" not in vars(LMBasedRetrievalParameterExtractor)
    p = processor({})
    extractor = LMBasedRetrievalParameterExtractor(p)
    assert extractor.lm_request_processor is p and extractor.validator is None
    assert LMBasedRetrievalParameterExtractor(lm_request_processor=p, validator={}).validator == {}


def test_dictionary_answer_is_returned_as_is():
    answer = {"query": "q", "filters": []}
    scripted = Scripted(answer)
    extractor = LMBasedRetrievalParameterExtractor(scripted, DEFAULT_RETRIEVAL_SCHEMA)
    assert run(extractor.extract_parameters("  find q  ", lang="en", top_k=3)) is answer
    assert scripted.calls == [{"query": "  find q  ", "lang": "en", "top_k": 3}]


def test_structured_answer_through_a_real_processor():
    answer = {"query": "reports", "sort": [{"field": "date", "order": "desc"}]}
    extractor = LMBasedRetrievalParameterExtractor(processor(answer), DEFAULT_RETRIEVAL_SCHEMA)
    assert run(extractor.extract_parameters("latest reports")) == answer


@pytest.mark.parametrize("answer", ["text", ["a"], None, 3])
def test_other_answers_give_a_new_empty_dictionary(answer):
    extractor = LMBasedRetrievalParameterExtractor(Scripted(answer))
    first, second = run(extractor.extract_parameters("q")), run(extractor.extract_parameters("q"))
    assert first == {} and second == {} and first is not second


def test_dict_subclass_answer_is_kept():
    class Params(dict):
        pass

    answer = Params(query="q")
    assert run(LMBasedRetrievalParameterExtractor(Scripted(answer)).extract_parameters("q")) is answer


class Broken:
    def __init__(self, kind):
        self.kind = kind

    @property
    def process(self):
        if self.kind == "missing":
            raise AttributeError("process")
        if self.kind == "not-awaitable":
            return lambda **kwargs: 5
        if self.kind == "raises":
            return lambda **kwargs: (_ for _ in ()).throw(RuntimeError("model down"))

        async def fail(**kwargs):
            raise RuntimeError("model down")

        return fail


@pytest.mark.parametrize("kind", ["missing", "not-awaitable", "raises", "awaited-failure"])
def test_failures_give_an_empty_dictionary_and_are_logged(kind, caplog):
    extractor = LMBasedRetrievalParameterExtractor(Broken(kind))
    with caplog.at_level(logging.DEBUG):
        assert run(extractor.extract_parameters("q")) == {}
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1
    assert "Parameter extraction failed" in errors[0].getMessage()


def test_answers_that_are_no_dictionary_are_not_logged_as_errors(caplog):
    with caplog.at_level(logging.DEBUG):
        run(LMBasedRetrievalParameterExtractor(Scripted("text")).extract_parameters("q"))
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def test_real_processor_failure_then_validation():
    extractor = LMBasedRetrievalParameterExtractor(processor(RuntimeError("offline")))
    assert run(extractor.extract_parameters("q")) == {}
    strict = LMBasedRetrievalParameterExtractor(processor(RuntimeError("offline")), DEFAULT_RETRIEVAL_SCHEMA)
    with pytest.raises(RetrievalRuntimeError) as info:
        run(strict.extract_parameters("q"))
    assert info.value.debug_info.error_type == "ValidationError"


def test_answer_too_deep_to_quote_fails_validation_as_the_coded_error():
    # JSON nested a few hundred levels parses, but the schema error quoting it cannot be printed.
    text = '{"query": "q", "extra": ' + "[" * 600 + "]" * 600 + "}"
    parsed = LMRequestProcessor(CallableLMInvoker(lambda messages: text), output_parser=lambda out: json.loads(out.text))
    extractor = LMBasedRetrievalParameterExtractor(parsed, DEFAULT_RETRIEVAL_SCHEMA)
    with pytest.raises(RetrievalRuntimeError) as info:
        run(extractor.extract_parameters("q"))
    assert info.value.debug_info.error_type == "ValidationError"


def test_unusable_validator_fails_before_the_processor_is_kept():
    with pytest.raises(RetrievalTypeError):
        LMBasedRetrievalParameterExtractor(Scripted({}), validator=[1])

    class Probe(LMBasedRetrievalParameterExtractor):
        def __init__(self, *args, **kwargs):
            try:
                super().__init__(*args, **kwargs)
            finally:
                self.had_processor = hasattr(self, "lm_request_processor")

    probe = Probe.__new__(Probe)
    with pytest.raises(RetrievalTypeError):
        probe.__init__(Scripted({}), validator=5)
    assert probe.had_processor is False


def test_cancellation_propagates():
    class Slow:
        async def process(self, **kwargs):
            await asyncio.sleep(10)

    async def cancel():
        task = asyncio.ensure_future(LMBasedRetrievalParameterExtractor(Slow()).extract_parameters("q"))
        await asyncio.sleep(0.01)
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        run(cancel())
