"""The query-transformer base (input checks, error policy, single output,
language-model arguments, output normalisation, extractors), the no-op
transformer and the package surface.

The hook is implemented in Python here, as a host subclass would, so what the
base hands it and what it does with the hook's result or error is seen from
outside.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import typing
from abc import ABC
from enum import StrEnum

import pytest
from pydantic import BaseModel

from conftest import untyped
from query_transformer_fixtures import answer, processor, run
from vexo_core.schema import Component
from vexo_core.schema.component import is_main
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.request_processor import LMRequestProcessor
from vexo_inference.schema import LMOutput
from vexo_retrieval.exceptions import RetrievalNotImplementedError, RetrievalValueError
from vexo_retrieval.query_transformer import NoOpQueryTransformer, OneToOneQueryTransformer
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries

TYPE_MESSAGE = "The `query` must be a non-empty string, list of strings, or dictionary. Pass one of these types and retry."
BLANK_MESSAGE = "The `query` must be a non-empty string. Pass a non-empty string and retry."
SINGLE_MESSAGE = (
    "`return_str=True` is not supported by this transformer. Only X-to-One transformers support single-string "
    "output. Set `return_str=False` or use an X-to-One transformer, and retry."
)
EXACTLY_ONE = "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry."
NO_FALLBACKS = (
    "fallback_lms cannot be combined with lm_request_processor. Remove fallback_lms or use lm_invoker instead, and retry."
)
DEPRECATED = "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead."
UNSUPPORTED = "The language model returned an unsupported output. Use a language model that returns text or structured output and retry."


class Boom(Exception):
    pass


class Hooked(BaseQueryTransformer):
    """Its hook records the query it receives and returns ``outcome``, or raises it."""

    def __init__(self, outcome=None, on_error=ErrorHandling.RAISE, extract_func=None):
        super().__init__(extract_func=extract_func, on_error=on_error)
        self.outcome = outcome
        self.seen = []

    async def _transform(self, query):
        self.seen.append(query)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


class ManyOnly(Hooked):
    supports_single_output = False


# ---------------------------------------------------------------------------
# Definitions


def test_error_handling_is_a_string_enumeration():
    assert issubclass(ErrorHandling, StrEnum)
    assert [(m.name, m.value) for m in ErrorHandling] == [("KEEP", "keep"), ("EMPTY", "empty"), ("RAISE", "raise")]
    assert ErrorHandling.KEEP == "keep" and ErrorHandling("raise") is ErrorHandling.RAISE
    assert ErrorHandling.__module__ == "vexo_retrieval.query_transformer.query_transformer"
    assert Queries == str | list[str]


def test_base_class_shape():
    assert BaseQueryTransformer.__bases__ == (Component, ABC)
    assert BaseQueryTransformer.supports_single_output is True
    assert BaseQueryTransformer.__annotations__["supports_single_output"] in (bool, "bool")
    with pytest.raises(TypeError):
        BaseQueryTransformer()

    class Unfinished(BaseQueryTransformer):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Unfinished()
    transform = BaseQueryTransformer.transform
    assert inspect.iscoroutinefunction(transform) and is_main(transform)
    assert untyped(transform) == "(self, query, *, return_str=False)"
    assert typing.get_type_hints(transform) == {
        "query": str | list[str] | dict[str, str | list[str]],
        "return_str": bool,
        "return": list[str] | str | None,
    }
    first, second = typing.get_overloads(transform)
    assert str(inspect.signature(first)) == (
        "(self, query: str | list[str] | dict[str, str | list[str]], *, return_str: Literal[True]) -> str | None"
    )
    assert untyped(second) == "(self, query, *, return_str=Ellipsis)"
    assert typing.get_type_hints(second)["return"] == list[str]
    assert untyped(BaseQueryTransformer.__init__) == "(self, extract_func=None, on_error=<ErrorHandling.RAISE: 'raise'>)"
    assert typing.get_type_hints(BaseQueryTransformer._resolve_lm_component_inputs) == {
        "lm_request_processor": LMRequestProcessor | None,
        "lm_invoker": BaseLMInvoker | None,
        "fallback_lms": list[BaseLMInvoker] | None,
        "return": tuple[BaseLMInvoker, list[BaseLMInvoker]],
    }
    assert typing.get_type_hints(BaseQueryTransformer._normalize_lm_output)["lm_output"] is LMOutput
    assert inspect.iscoroutinefunction(BaseQueryTransformer._transform)
    for name in ("_normalize_lm_output", "json_extractor", "_default_extract_func"):
        assert isinstance(inspect.getattr_static(BaseQueryTransformer, name), staticmethod), name


def test_initialiser_stores_the_extractor_and_the_policy():
    plain = Hooked()
    assert plain.extract_func is BaseQueryTransformer._default_extract_func and plain.on_error is ErrorHandling.RAISE

    def extract(result):
        return result

    custom = Hooked(extract_func=extract, on_error="anything")
    assert custom.extract_func is extract and custom.on_error == "anything"

    class OwnDefault(Hooked):
        @staticmethod
        def _default_extract_func(result):
            return ["own"]

    assert OwnDefault().extract_func is OwnDefault._default_extract_func
    assert Hooked(extract_func=0).extract_func is BaseQueryTransformer._default_extract_func


def test_base_hook_raises_the_bare_not_implemented_error():
    class Delegating(BaseQueryTransformer):
        async def _transform(self, query):
            return await super()._transform(query)

    with pytest.raises(RetrievalNotImplementedError) as caught:
        run(Delegating().transform("q"))
    assert str(caught.value) == RetrievalNotImplementedError.default_message


# ---------------------------------------------------------------------------
# transform: checks, then the hook, then the policy


@pytest.mark.parametrize("policy", ["raise", "keep", "empty", "skip"])
@pytest.mark.parametrize(
    "query, message",
    [("", BLANK_MESSAGE), (" \n\t", BLANK_MESSAGE), (None, TYPE_MESSAGE), (3, TYPE_MESSAGE), (("a",), TYPE_MESSAGE),
     (b"bytes", TYPE_MESSAGE), ({"a"}, TYPE_MESSAGE), (1.5, TYPE_MESSAGE)],
)
def test_bad_queries_are_refused_before_the_hook(query, message, policy):
    transformer = Hooked(["never"], on_error=policy)
    with pytest.raises(RetrievalValueError) as caught:
        run(transformer.transform(query))
    assert str(caught.value) == message and transformer.seen == []


def test_single_output_check_comes_first():
    transformer = ManyOnly(["x"])
    for query in (None, "q", ["a"]):
        with pytest.raises(RetrievalNotImplementedError) as caught:
            run(transformer.transform(query, return_str=True))
        assert str(caught.value) == SINGLE_MESSAGE
    assert transformer.seen == []
    assert run(transformer.transform("q")) == ["x"]


class Text(str):
    pass


class Items(list):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize("query", [[], {}, Text("q"), Items(["a"]), Mapping(a="b"), ["", 3], {"k": None}])
def test_accepted_queries_reach_the_hook_as_they_are(query):
    transformer = Hooked(["out"])
    result = run(transformer.transform(query))
    assert transformer.seen[0] is query and result is transformer.outcome


@pytest.mark.parametrize(
    "outcome, expected", [(["x", "y"], "x"), ([], None), (["only"], "only"), ("", None), ("text", "t")]
)
def test_return_str_gives_the_first_result_or_none(outcome, expected):
    assert run(Hooked(outcome).transform("q", return_str=True)) == expected


@pytest.mark.parametrize(
    "query, kept",
    [
        ("q", ["q"]),
        (["a", 1], ["a", "1"]),
        ({"w": "a", "x": ["b", "c"], "y": 3, "z": ["d", 4]}, ["a", "b", "c"]),
        ([], []),
        ({}, []),
        (Text("t"), ["t"]),
    ],
)
@pytest.mark.parametrize("policy", [ErrorHandling.KEEP, "keep"])
def test_keep_returns_the_input_as_strings(query, kept, policy, caplog):
    caplog.set_level(logging.DEBUG)
    result = run(Hooked(Boom("hook"), on_error=policy).transform(query))
    assert result == kept and result is not query and all(isinstance(s, str) for s in result)
    assert [r for r in caplog.records if r.name != "asyncio"] == []


def test_keep_with_return_str_and_a_replaced_fallback():
    assert run(Hooked(Boom(), on_error="keep").transform("q", return_str=True)) == "q"
    assert run(Hooked(Boom(), on_error="keep").transform([], return_str=True)) is None

    class OwnKeep(Hooked):
        def _keep_fallback(self, query):
            return ["kept by subclass"]

    assert run(OwnKeep(Boom(), on_error="keep").transform("q")) == ["kept by subclass"]


def test_keep_fallback_error_carries_the_hook_error_as_context():
    class Unprintable:
        def __str__(self):
            raise Boom("str")

    hook_error = Boom("hook")
    with pytest.raises(Boom, match="str") as caught:
        run(Hooked(hook_error, on_error="keep").transform([Unprintable()]))
    assert caught.value.__context__ is hook_error


def test_empty_returns_a_new_empty_list(caplog):
    caplog.set_level(logging.DEBUG)
    first = run(Hooked(Boom(), on_error=ErrorHandling.EMPTY).transform("q"))
    second = run(Hooked(Boom(), on_error="empty").transform("q"))
    assert first == [] and second == [] and first is not second
    assert run(Hooked(Boom(), on_error="empty").transform("q", return_str=True)) is None
    assert [r for r in caplog.records if r.name != "asyncio"] == []


def test_raise_re_raises_the_same_error_with_its_traceback():
    error = Boom("hook failed")
    with pytest.raises(Boom) as caught:
        run(Hooked(error).transform("q"))
    assert caught.value is error
    frames = [frame.name for frame in caught.traceback]
    assert "_transform" in frames


def test_unknown_policy_is_reported_only_when_the_hook_fails():
    assert run(Hooked(["fine"], on_error="skip").transform("q")) == ["fine"]
    error = Boom("hook")
    with pytest.raises(RetrievalValueError) as caught:
        run(Hooked(error, on_error="skip").transform("q"))
    assert str(caught.value) == "Unknown error handling strategy: skip. Use a supported strategy and retry."
    assert caught.value.__cause__ is error
    with pytest.raises(RetrievalValueError, match="strategy: None"):
        run(Hooked(error, on_error=None).transform("q"))


@pytest.mark.parametrize("policy", ["raise", "keep", "empty", "skip"])
@pytest.mark.parametrize("error", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
def test_errors_outside_exception_always_propagate(policy, error):
    with pytest.raises(error):
        run(Hooked(error(), on_error=policy).transform("q"))


@pytest.mark.parametrize("policy", ["raise", "keep", "empty"])
def test_cancelling_a_pending_transform_reaches_the_caller(policy):
    started = []

    class Slow(BaseQueryTransformer):
        async def _transform(self, query):
            started.append(query)
            await asyncio.sleep(10)

    async def main():
        task = asyncio.create_task(Slow(on_error=policy).transform("q"))
        while not started:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert run(main())


def test_transform_binds_arguments_on_call_and_runs_on_await():
    transformer = Hooked(["x"])
    coroutine = transformer.transform("q")
    assert asyncio.iscoroutine(coroutine) and transformer.seen == []
    assert run(coroutine) == ["x"]
    with pytest.raises(TypeError):
        transformer.transform("q", True)
    with pytest.raises(TypeError):
        transformer.transform()


def test_concurrent_transforms_on_one_instance():
    class Echo(BaseQueryTransformer):
        async def _transform(self, query):
            await asyncio.sleep(0)
            return [query.upper()]

    async def main():
        echo = Echo()
        return await asyncio.gather(*(echo.transform(q) for q in "abcdef"))

    assert run(main()) == [[c.upper()] for c in "abcdef"]


# ---------------------------------------------------------------------------
# Language-model arguments


class Cascade(BaseModel):
    lm_invoker: object
    fallback_lms: list


def bare():
    """An instance on which no initialiser has run, as the transformers use it."""
    return Hooked.__new__(Hooked)


@pytest.mark.parametrize(
    "kwargs", [{}, {"lm_request_processor": "P", "lm_invoker": "I"}, {"lm_request_processor": None, "lm_invoker": ""}]
)
def test_exactly_one_model_source_is_required(kwargs):
    with pytest.raises(RetrievalValueError) as caught:
        bare()._resolve_lm_component_inputs(**kwargs)
    assert str(caught.value) == EXACTLY_ONE


def test_an_invoker_comes_back_with_its_fallbacks():
    invoker, fallback = answer("a"), answer("b")
    got, fallbacks = bare()._resolve_lm_component_inputs(lm_invoker=invoker)
    assert got is invoker and fallbacks == []
    pair = bare()._resolve_lm_component_inputs(lm_invoker=invoker, fallback_lms=[])
    assert pair == (invoker, []) and type(pair) is tuple
    given = [fallback]
    assert bare()._resolve_lm_component_inputs(lm_invoker=invoker, fallback_lms=given)[1] is given
    # positional use too
    assert bare()._resolve_lm_component_inputs(None, invoker, given) == (invoker, given)


def test_a_request_processor_is_converted_with_a_warning(caplog):
    caplog.set_level(logging.WARNING)
    first, second = answer("a"), answer("b")
    legacy = processor(first, fallback_lms=[second])
    instance = bare()
    got = instance._resolve_lm_component_inputs(lm_request_processor=legacy, fallback_lms=[])
    assert got[0] is first and got[1] == [second]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [("Hooked", "WARNING", DEPRECATED)]
    with pytest.raises(RetrievalValueError) as caught:
        instance._resolve_lm_component_inputs(lm_request_processor=legacy, fallback_lms=[second])
    assert str(caught.value) == NO_FALLBACKS

    class Duck:
        def to_lm_invoker_cascade(self):
            return Cascade(lm_invoker="inv", fallback_lms=["f"])

    assert instance._resolve_lm_component_inputs(lm_request_processor=Duck()) == ("inv", ["f"])
    assert len(caplog.records) == 2


# ---------------------------------------------------------------------------
# Output normalisation and extractors


class Answer(BaseModel):
    queries: list[str]
    note: str = "n"


def test_normalisation_prefers_structured_output():
    normalize = BaseQueryTransformer._normalize_lm_output
    structured = {"queries": ["a"]}
    assert normalize(LMOutput(texts=["t"], structured_output=structured)) is structured
    model = Answer(queries=["a", "b"])
    dumped = normalize(LMOutput(structured_output=model))
    assert dumped == {"queries": ["a", "b"], "note": "n"} and type(dumped) is dict
    two = LMOutput(texts=["x", "y"], structured_output={})
    assert normalize(two) is two.texts
    assert normalize(LMOutput(texts=["only"], structured_output=None)) == "only"
    assert normalize(LMOutput()) == ""


def test_json_extractor():
    extract = BaseQueryTransformer.json_extractor("queries")
    assert extract is not BaseQueryTransformer.json_extractor("queries")
    inner = ["a", "b"]
    assert extract({"queries": inner}) is inner
    with pytest.raises(KeyError) as caught:
        extract({"query": 1})
    assert caught.value.args[0] == (
        "Key 'queries' not found in the language model output. Update the output schema or the key name and retry."
    )
    with pytest.raises(KeyError):
        extract("no such key here")
    with pytest.raises(TypeError):
        extract("the queries are in this text")
    hints = typing.get_type_hints(BaseQueryTransformer.json_extractor)
    assert hints["key"] is str


def test_default_extractor():
    default = BaseQueryTransformer._default_extract_func
    items = ["a", 1]
    assert default(items) is items and default("s") == "s"
    flattened = default({"a": "x", "b": 1, "c": ["y"]})
    assert flattened == ["x", "y"]
    for bad in (3, None, 1.5, ("a",), b"x"):
        with pytest.raises(RetrievalValueError) as caught:
            default(bad)
        assert str(caught.value) == UNSUPPORTED


# ---------------------------------------------------------------------------
# The no-op transformer


def test_no_op_shape():
    assert NoOpQueryTransformer.__bases__ == (BaseQueryTransformer,)
    assert untyped(NoOpQueryTransformer.__init__) == "(self, on_error=<ErrorHandling.RAISE: 'raise'>)"
    no_op = NoOpQueryTransformer("keep")
    assert no_op.on_error == "keep" and no_op.extract_func is BaseQueryTransformer._default_extract_func
    assert NoOpQueryTransformer(on_error=ErrorHandling.EMPTY).on_error is ErrorHandling.EMPTY
    with pytest.raises(TypeError):
        NoOpQueryTransformer(extract_func=None)
    assert typing.get_type_hints(NoOpQueryTransformer.from_lm_components)["return"] is NoOpQueryTransformer


def test_no_op_passes_queries_through():
    no_op = NoOpQueryTransformer()
    assert run(no_op.transform("q")) == ["q"] and run(no_op.transform("q", return_str=True)) == "q"
    items = ["a", 1]
    result = run(no_op.transform(items))
    assert result is items
    empty = []
    assert run(no_op.transform(empty)) is empty and run(no_op.transform([], return_str=True)) is None
    inner = ["b", "c"]
    values = run(no_op.transform({"x": "a", "y": inner}))
    assert values == ["a", inner] and values[1] is inner
    assert run(no_op.transform({"x": "a", "y": inner}, return_str=True)) == "a"
    assert run(no_op.transform({"y": inner}, return_str=True)) is inner
    assert run(no_op.transform({})) == []
    for bad in ("  ", None, ("a",)):
        with pytest.raises(RetrievalValueError):
            run(NoOpQueryTransformer(on_error="empty").transform(bad))


def test_no_op_from_lm_components_ignores_its_arguments():
    made = NoOpQueryTransformer.from_lm_components(object(), lm_invoker=object())
    assert type(made) is NoOpQueryTransformer and made.on_error is ErrorHandling.RAISE

    class Sub(NoOpQueryTransformer):
        pass

    assert type(Sub.from_lm_components(1, 2, x=3)) is Sub


def test_no_op_dictionary_whose_values_fail_falls_under_the_policy():
    class Faulty(dict):
        def values(self):
            raise Boom("values")

    assert run(NoOpQueryTransformer("empty").transform(Faulty(a="b"))) == []
    with pytest.raises(Boom):
        run(NoOpQueryTransformer().transform(Faulty(a="b")))


# ---------------------------------------------------------------------------
# Package surface


def test_package_exports(run_py_json):
    names = run_py_json(
        """
        import json, sys
        ns = {}
        exec("from vexo_retrieval.query_transformer import *", ns)
        import vexo_retrieval.query_transformer as pkg
        print(json.dumps([sorted(k for k in ns if not k.startswith("__")), pkg.__all__, pkg.__doc__]))
        """
    )
    assert names == [
        sorted(["NoOpQueryTransformer", "OneToManyQueryTransformer", "OneToOneQueryTransformer", "ManyToOneQueryTransformer"]),
        ["NoOpQueryTransformer", "OneToManyQueryTransformer", "OneToOneQueryTransformer", "ManyToOneQueryTransformer"],
        "Modules concerning the query transformers used in Gen AI applications.",
    ]


@pytest.mark.parametrize(
    "module",
    ["vexo_retrieval.query_transformer.query_transformer", "vexo_retrieval.query_transformer.text_to_sql_query_transformer"],
)
def test_importing_any_module_loads_the_four_transformers(run_py_json, module):
    loaded = run_py_json(
        f"""
        import json, sys
        import {module}
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("vexo_retrieval.query_transformer"))))
        """
    )
    four = [
        "vexo_retrieval.query_transformer",
        "vexo_retrieval.query_transformer.many_to_one_query_transformer",
        "vexo_retrieval.query_transformer.no_op_query_transformer",
        "vexo_retrieval.query_transformer.one_to_many_query_transformer",
        "vexo_retrieval.query_transformer.one_to_one_query_transformer",
        "vexo_retrieval.query_transformer.query_transformer",
    ]
    assert loaded == sorted(four + ([module] if "text_to_sql" in module else []))


def test_text_to_sql_uses_the_package_export():
    from vexo_retrieval.query_transformer import text_to_sql_query_transformer as module

    assert module.OneToOneQueryTransformer is OneToOneQueryTransformer
    assert not hasattr(module, "__all__")
