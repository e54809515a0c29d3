"""The retrieval-parameter extractor base: query check, validation by JSON Schema
or model class, and the error policy."""

from __future__ import annotations

import asyncio
import inspect
from abc import ABC

import pytest
from pydantic import BaseModel

from vexo_core.exceptions import DebugInfo
from vexo_core.schema import Component
from vexo_retrieval.exceptions import (
    RetrievalNotImplementedError,
    RetrievalRuntimeError,
    RetrievalTypeError,
    RetrievalValueError,
)
from vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import (
    BaseRetrievalParameterExtractor,
)

EMPTY = "The query is empty or not a string. Pass a non-empty string and retry."
INVALID = "Invalid validator. Pass a JSON Schema dictionary or a Pydantic model class and retry."
FAILED = "Parameter extraction failed. Check the language model configuration and retry."


class Params(BaseModel):
    query: str
    top_k: int = 5


class Returns(BaseRetrievalParameterExtractor):
    def __init__(self, value=None, validator=None, error=None):
        super().__init__(validator)
        self.value = value
        self.error = error
        self.calls = []

    async def _extract_parameters(self, query, **kwargs):
        self.calls.append((query, kwargs))
        if self.error is not None:
            raise self.error
        return self.value


def run(coro):
    return asyncio.run(coro)


def test_class_shape():
    assert BaseRetrievalParameterExtractor.__bases__ == (Component, ABC)
    assert inspect.iscoroutinefunction(BaseRetrievalParameterExtractor.extract_parameters)
    assert BaseRetrievalParameterExtractor._extract_parameters.__isabstractmethod__
    with pytest.raises(TypeError):
        BaseRetrievalParameterExtractor()
    sig = inspect.signature(BaseRetrievalParameterExtractor.extract_parameters)
    assert list(sig.parameters) == ["self", "query", "kwargs"]
    assert list(inspect.signature(BaseRetrievalParameterExtractor.__init__).parameters) == ["self", "validator"]
    assert inspect.signature(BaseRetrievalParameterExtractor.__init__).parameters["validator"].default is None
    from vexo_retrieval.retrieval_parameter_extractor import retrieval_parameter_extractor as module
    import jsonschema

    assert module.validate_json_schema is jsonschema.validate


@pytest.mark.parametrize("validator", [None, {}, {"type": "object"}, Params, 0, "", []])
def test_validators_accepted_at_construction(validator):
    assert Returns(validator=validator).validator is validator


@pytest.mark.parametrize("validator", [Params(query="q"), [1], BaseModel.__new__, int, "schema", 3])
def test_unusable_validators_refused_at_construction(validator):
    with pytest.raises(RetrievalTypeError) as info:
        Returns(validator=validator)
    assert str(info.value) == INVALID


def test_parent_initialiser_runs_first():
    seen = []

    class Base(Component):
        def __init__(self):
            seen.append("component")

    class Mixed(BaseRetrievalParameterExtractor, Base):
        async def _extract_parameters(self, query, **kwargs):
            return {}

    with pytest.raises(RetrievalTypeError):
        Mixed(validator=[1])
    assert seen == ["component"]


@pytest.mark.parametrize("query", ["", "  ", None, 3, b"q"])
def test_bad_queries(query):
    extractor = Returns({})
    with pytest.raises(RetrievalValueError) as info:
        run(extractor.extract_parameters(query))
    assert str(info.value) == EMPTY and extractor.calls == []
    assert info.value.__cause__ is None


def test_query_and_keywords_reach_the_hook():
    extractor = Returns({"query": "x"})
    result = run(extractor.extract_parameters("  q  ", top_k=3, lang="en"))
    assert extractor.calls == [("  q  ", {"top_k": 3, "lang": "en"})]
    assert result is extractor.value


def test_result_is_the_hooks_object_whatever_the_validator_builds():
    value = {"query": "q", "top_k": "7"}
    assert run(Returns(value, Params).extract_parameters("q")) is value
    assert value["top_k"] == "7"
    anything = object()
    assert run(Returns(anything).extract_parameters("q")) is anything


def test_empty_schema_accepts_everything():
    assert run(Returns([1, 2], {}).extract_parameters("q")) == [1, 2]


@pytest.mark.parametrize(
    ("value", "validator", "error_type"),
    [
        ({"top_k": 1}, {"type": "object", "required": ["query"]}, "ValidationError"),
        ({"query": "q", "top_k": "x"}, Params, "ValidationError"),
        ([("query", "q")], Params, "TypeError"),
        ({1: "q"}, Params, "TypeError"),
        ({"query": "q"}, {"type": "no-such-type"}, "SchemaError"),
    ],
)
def test_validation_failures_are_wrapped(value, validator, error_type):
    with pytest.raises(RetrievalRuntimeError) as info:
        run(Returns(value, validator).extract_parameters("q"))
    error = info.value
    assert str(error) == FAILED
    assert isinstance(error.debug_info, DebugInfo)
    assert error.debug_info.class_name == "RetrievalRuntimeError"
    assert error.debug_info.error_type == error_type
    assert error.debug_info.original_message == str(error.__cause__)
    assert type(error.__cause__).__name__ == error_type


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


class Unprintable(Exception):
    def __str__(self):
        raise RecursionError("maximum recursion depth exceeded")


# Failures whose own text cannot be made: a schema error quoting an answer nested
# deeper than the printer can go, or a number longer than the interpreter writes
# out, and an error of the extractor that cannot print itself.
@pytest.mark.parametrize(
    ("value", "validator", "error", "error_type"),
    [
        ({"query": "q", "extra": nested(2_000)}, {"type": "object", "additionalProperties": False}, None,
         "ValidationError"),
        ({"query": "q", "extra": 10**5000}, {"type": "object", "additionalProperties": False}, None,
         "ValidationError"),
        (None, None, Unprintable(), "Unprintable"),
    ],
    ids=["deep answer", "long number", "error that cannot print"],
)
def test_failures_that_cannot_print_are_still_wrapped(value, validator, error, error_type):
    with pytest.raises(RetrievalRuntimeError) as info:
        run(Returns(value, validator, error).extract_parameters("q"))
    assert str(info.value) == FAILED
    assert info.value.debug_info.error_type == error_type
    assert info.value.debug_info.original_message == "<exception str() failed>"
    assert type(info.value.__cause__).__name__ == error_type


def test_hook_errors():
    failure = ValueError("model said no")
    with pytest.raises(RetrievalRuntimeError) as info:
        run(Returns(error=failure).extract_parameters("q"))
    assert info.value.__cause__ is failure
    assert (info.value.debug_info.error_type, info.value.debug_info.original_message) == ("ValueError", "model said no")
    own = RetrievalValueError("own")
    with pytest.raises(RetrievalValueError) as info:
        run(Returns(error=own).extract_parameters("q"))
    assert info.value is own


def test_a_rebound_error_class_that_makes_no_exception_is_a_type_error(monkeypatch):
    # Module globals are read at call time, so a host (or a test's patch) may
    # rebind the error class; what it makes is checked before it is raised.
    from vexo_retrieval.retrieval_parameter_extractor import retrieval_parameter_extractor as module

    monkeypatch.setattr(module, "RetrievalRuntimeError", lambda *args, **kwargs: "not an exception")
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        run(Returns(error=ValueError("model said no")).extract_parameters("q"))


def test_a_model_base_patched_at_the_first_check_does_not_stay(run_py):
    # The model class test reads the module's BaseModel at each check: one met
    # while pydantic's was replaced leaves later checks as they were.
    out = run_py(
        """
        import asyncio
        import pydantic
        from vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import (
            BaseRetrievalParameterExtractor,
        )

        class Params(pydantic.BaseModel):
            top_k: int

        class Returns(BaseRetrievalParameterExtractor):
            async def _extract_parameters(self, query, **kwargs):
                return {"top_k": 1}

        real = pydantic.BaseModel
        pydantic.BaseModel = type("Stand", (), {})
        print(Returns(Params).validator is Params)
        pydantic.BaseModel = real
        print(Returns(Params).validator is Params)
        print(asyncio.run(Returns(Params).extract_parameters("q")))
        """
    )
    assert out.split("\n")[:3] == ["True", "True", "{'top_k': 1}"]


def test_validator_is_read_at_each_extraction():
    extractor = Returns({"query": "q"}, None)
    for validator in (0, "", []):
        extractor.validator = validator
        with pytest.raises(RetrievalTypeError) as info:
            run(extractor.extract_parameters("q"))
        assert str(info.value) == INVALID
    assert len(extractor.calls) == 3  # the hook ran before the validator was refused
    extractor.validator = {"type": "object", "required": ["top_k"]}
    with pytest.raises(RetrievalRuntimeError):
        run(extractor.extract_parameters("q"))
    extractor.validator = Params
    assert run(extractor.extract_parameters("q")) == {"query": "q"}


def test_base_hook_and_cancellation():
    class CallsUp(BaseRetrievalParameterExtractor):
        async def _extract_parameters(self, query, **kwargs):
            return await super()._extract_parameters(query, **kwargs)

    with pytest.raises(RetrievalNotImplementedError) as info:
        run(CallsUp().extract_parameters("q"))
    assert str(info.value) == RetrievalNotImplementedError.default_message

    class Slow(BaseRetrievalParameterExtractor):
        async def _extract_parameters(self, query, **kwargs):
            await asyncio.sleep(10)

    async def cancel():
        task = asyncio.ensure_future(Slow().extract_parameters("q"))
        await asyncio.sleep(0.01)
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        run(cancel())

    class Interrupts(BaseRetrievalParameterExtractor):
        async def _extract_parameters(self, query, **kwargs):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run(Interrupts().extract_parameters("q"))


def test_validate_parameters_directly():
    extractor = Returns(validator=Params)
    assert extractor._validate_parameters({"query": "q"}) is None
    extractor.validator = None
    assert extractor._validate_parameters("anything") is None
