"""Pydantic models built by the toolkit, seen from the host: each one matches the class statement it stands for."""

from __future__ import annotations

import gc
import inspect
import typing
import warnings
import weakref
from abc import ABC, abstractmethod
from typing import Literal

import pytest
from pydantic import (
    BaseModel,
    ConfigDict,
    Field,
    PrivateAttr,
    RootModel,
    TypeAdapter,
    ValidationError,
    ValidationInfo,
    field_validator,
    model_validator,
)
from pydantic.errors import PydanticUndefinedAnnotation

from hostile import mismatches, program
from vexo_retrieval import RetrievalValueError
import vexo_testing as t
from vexo_testing import FulltextParams, Point, VectorParams


class Request(BaseModel):
    """A search request."""

    model_config = ConfigDict(extra="forbid", populate_by_name=True, str_strip_whitespace=True)

    query: str = Field(min_length=1, max_length=20, description="What to search for")
    kind: Literal["vector", "fulltext"] = "vector"
    top_k: int | None = Field(None, gt=0, le=100, alias="topK")
    points: list[Point] = Field(default_factory=list)
    params: VectorParams | FulltextParams | None = Field(None, discriminator="retriever_type")
    tags: list[str] = Field(default_factory=list, max_length=3)
    score: float = Field(0.5, ge=0, lt=1)

    @field_validator("tags", mode="before")
    @classmethod
    def split_tags(cls, value):
        return value.split(",") if isinstance(value, str) else value

    @field_validator("query")
    @classmethod
    def refuse_forbidden(cls, value: str) -> str:
        if value == "forbidden":
            raise RetrievalValueError("The query is forbidden. Use another query and retry.")
        return value

    @field_validator("top_k")
    @classmethod
    def check_top_k(cls, value: int | None, info: ValidationInfo) -> int | None:
        if value is not None and info.data.get("kind") == "fulltext" and value > 50:
            raise ValueError(f"fulltext takes at most 50 results, got {value}")
        return value

    @field_validator("score", mode="wrap")
    @classmethod
    def score_or_max(cls, value, handler):
        return handler(0.99 if value == "max" else value)

    @model_validator(mode="before")
    @classmethod
    def query_from_text(cls, data):
        return {"query": data} if isinstance(data, str) else data

    @model_validator(mode="after")
    def points_need_vector(self) -> Request:
        if self.points and self.kind == "fulltext":
            raise ValueError("points need the vector kind")
        return self


def outcome(model, data):
    """What validating ``data`` gives: the dump, or the errors pydantic reports."""
    try:
        return "ok", model.model_validate(data).model_dump()
    except ValidationError as e:
        return "refused", [(err["type"], err["loc"], err["msg"]) for err in e.errors()]


REQUESTS = [
    {"query": "  hello  "},
    "plain text",
    {"query": "a", "topK": 3, "tags": "x,y", "score": "max"},
    {"query": "a", "top_k": 3, "points": [{"x": 1}, {"x": 2, "y": 3}]},
    {"query": "a", "params": {"retriever_type": "fulltext", "strategy": "bm25"}},
    {"query": "a", "params": {"retriever_type": "vector", "top_k": 2}},
    {"query": "forbidden"},
    {"query": ""},
    {"query": "x" * 21},
    {"query": "a", "kind": "graph"},
    {"query": "a", "kind": "fulltext", "top_k": 60},
    {"query": "a", "kind": "vector", "top_k": 60},
    {"query": "a", "top_k": 0},
    {"query": "a", "top_k": 101},
    {"query": "a", "kind": "fulltext", "points": [{"x": 1}]},
    {"query": "a", "points": [{"y": 1}]},
    {"query": "a", "params": {"retriever_type": "graph"}},
    {"query": "a", "params": {"top_k": 1}},
    {"query": "a", "tags": ["1", "2", "3", "4"]},
    {"query": "a", "score": 1},
    {"query": "a", "score": -0.1},
    {"query": "a", "unknown": 1},
    {},
    5,
]


class TestAsAClassStatement:
    """The probe's Request is built from C++; the Request above is its class statement."""

    @pytest.mark.parametrize("data", REQUESTS, ids=range(len(REQUESTS)))
    def test_validation_matches(self, data):
        assert outcome(t.Request, data) == outcome(Request, data)

    def test_surface_matches(self):
        assert t.Request.model_json_schema() == Request.model_json_schema()
        assert t.Request.model_config == Request.model_config
        assert str(inspect.signature(t.Request)) == str(inspect.signature(Request))
        ours, theirs = t.Request.model_fields, Request.model_fields
        assert list(ours) == list(theirs)
        assert all(repr(ours[name]) == repr(theirs[name]) for name in ours)
        assert t.Request.__pydantic_decorators__.field_validators.keys() == Request.__pydantic_decorators__.field_validators.keys()
        assert t.Request.__pydantic_decorators__.model_validators.keys() == Request.__pydantic_decorators__.model_validators.keys()

    def test_identity_is_ours(self):
        assert (t.Request.__module__, t.Request.__qualname__, t.Request.__name__) == ("vexo_testing", "Request", "Request")
        assert t.Request.__doc__ == "A search request."
        assert t.Request.__bases__ == (BaseModel,)
        assert repr(t.Request(query="a")).startswith("Request(query='a'")

    def test_annotations_are_source_text_resolved_in_the_module(self):
        assert t.Request.__annotations__["params"] == "VectorParams | FulltextParams | None"
        hints = typing.get_type_hints(t.Request)
        assert hints == typing.get_type_hints(Request)
        assert hints["kind"] == Literal["vector", "fulltext"] and hints["points"] == list[Point]

    def test_validators_are_our_functions_with_signatures(self):
        method = t.Request.__dict__["check_top_k"]
        assert isinstance(method, classmethod)
        assert type(method.__func__).__name__ == "function" and method.__func__.__qualname__ == "Request.check_top_k"
        assert typing.get_type_hints(t.Request.check_top_k) == {"value": int | None, "info": ValidationInfo, "return": int | None}
        assert t.Request.refuse_forbidden("ok") == "ok"


class TestValidators:
    def test_coded_error_travels_inside_the_validation_error(self):
        with pytest.raises(ValidationError) as info:
            t.Request(query="forbidden")
        (error,) = info.value.errors()
        assert error["msg"] == "Value error, The query is forbidden. Use another query and retry."
        assert type(error["ctx"]["error"]) is RetrievalValueError

    def test_field_validators_by_mode(self):
        r = t.Request(query="a", tags="x,y", score="max")
        assert (r.tags, r.score) == (["x", "y"], 0.99)  # before, wrap
        with pytest.raises(ValidationError, match="fulltext takes at most 50 results, got 51"):
            t.Request(query="a", kind="fulltext", top_k=51)  # after, reading earlier fields through the info

    def test_model_validators_by_mode(self):
        assert t.Request.model_validate("from text").query == "from text"
        with pytest.raises(ValidationError, match="points need the vector kind"):
            t.Request(query="a", kind="fulltext", points=[Point(x=1)])

    def test_model_validator_waits_for_the_fields(self):
        with pytest.raises(ValidationError) as info:
            t.Request(query="", kind="fulltext", points=[Point(x=1)])
        assert [e["type"] for e in info.value.errors()] == ["string_too_short"]

    def test_field_serializer_and_defaults(self):
        s = t.Settings(name="a", mode="slow")
        assert (s.name, s.limit, s.mode) == ("a", 10, t.Mode.SLOW)
        assert s.model_dump() == {"name": "a", "limit": 10, "mode": "SLOW"}
        assert t.Settings.model_fields["limit"].default == 10
        with pytest.raises(ValidationError, match="limit must not be negative"):
            t.Settings(name="a", limit=-1)
        with pytest.raises(ValidationError, match="greater than or equal to -5"):
            t.Settings(name="a", limit=-6)
        with pytest.raises(ValidationError):
            t.Settings(name="a", mode="medium")

    def test_factories_give_fresh_values(self):
        a, b = t.Request(query="a"), t.Request(query="b")
        assert a.points == [] and a.points is not b.points


class TestConfig:
    def test_frozen(self):
        p = Point(x=1)
        with pytest.raises(ValidationError):
            p.x = 2
        assert hash(p) == hash(Point(x=1)) and t.Point.model_config == {"frozen": True}

    def test_alias_and_population_by_name(self):
        assert t.Request(query="a", topK=4).top_k == t.Request(query="a", top_k=4).top_k == 4
        assert t.Request(query="a", top_k=4).model_dump(by_alias=True)["topK"] == 4

    def test_no_config_means_pydantics_defaults(self):
        assert t.VectorParams.model_config == {}
        assert t.VectorParams(top_k=1, other=2).model_dump() == {"retriever_type": "vector", "top_k": 1}


class TestForwardReferences:
    def test_a_type_defined_later_resolves_after_the_rebuild(self):
        tree = t.Tree(label="root", leaves=[{"weight": 1}], children=[{"label": "kid", "children": [{"label": "deep"}]}])
        assert isinstance(tree.leaves[0], t.Leaf) and tree.children[0].children[0].label == "deep"
        assert t.Tree.__pydantic_complete__

    def test_an_unknown_name_fails_the_build(self):
        with pytest.raises(PydanticUndefinedAnnotation, match="NotDefined"):
            t.model_of("NotDefined | None")

    @pytest.mark.parametrize("text, good, bad", [("int | None", None, "x"), ("Point | None", {"x": 1}, {"y": 1}), ("Literal['a']", "a", "b")])
    def test_text_is_resolved_in_the_module_globals_at_run_time(self, text, good, bad):
        model = t.model_of(text)
        model(value=good)
        with pytest.raises(ValidationError):
            model(value=bad)


class TestBuiltAtRunTime:
    def test_computed_types(self):
        clause = t.build_clause("_Clause_0", ["meta.status"], ["active", "archived"], many=True)
        assert (clause.__module__, clause.__qualname__) == ("vexo_testing", "_Clause_0")
        assert clause(key="meta.status", value="active").value == "active"
        assert clause(key="meta.status", value=["archived", "active"]).value == ["archived", "active"]
        for key, value in [("meta.other", "active"), ("meta.status", "gone"), ("meta.status", ["gone"])]:
            with pytest.raises(ValidationError):
                clause(key=key, value=value)
        element = Literal["active", "archived"]
        assert typing.get_type_hints(clause) == {"key": Literal["meta.status"], "value": element | list[element]}
        assert clause.model_json_schema()["properties"]["key"] == {"const": "meta.status", "title": "Key", "type": "string"}

    def test_a_single_value_without_many(self):
        clause = t.build_clause("C", ["k"], [1, 2])
        with pytest.raises(ValidationError):
            clause(key="k", value=[1])

    def test_each_build_is_a_new_class(self):
        first, second = t.build_clause("C", ["k"], [1]), t.build_clause("C", ["k"], [1])
        assert first is not second and first.__name__ == second.__name__ == "C"

    def test_on_a_host_base_with_host_validators(self):
        seen = []

        class Base(BaseModel):
            note: str = "n"

        def check_value(cls, value):
            seen.append(("field", cls.__name__, value))
            return value

        def check_model(cls, data, handler):
            seen.append(("model", cls.__name__))
            return handler(data)

        clause = t.build_clause("C", ["k"], [1, 2], base=Base, value_validator=check_value, model_validator=check_model)
        assert clause.__bases__ == (Base,) and list(clause.model_fields) == ["note", "key", "value"]
        assert clause(key="k", value=2).model_dump() == {"note": "n", "key": "k", "value": 2}
        assert seen == [("model", "C"), ("field", "C", 2)]

    def test_built_classes_are_collected(self):
        ref = weakref.ref(t.build_clause("C", ["k"], [1], value_validator=lambda cls, v: v))
        gc.collect()
        assert ref() is None


HOSTILE_PRELUDE = r'''
from pydantic import BaseModel
import vexo_testing as t

class Boom(Exception):
    pass

def boom(cls, value):
    raise Boom()

def boom_wrap(cls, data, handler):
    raise Boom()

class Weird:
    def __iter__(self):
        raise Boom()
'''

HOSTILE = [
    ("type-int", "t.model_of(5)", "PydanticSchemaGenerationError"),
    ("type-object", "t.model_of(object())", "Exception"),
    ("type-empty-text", "t.model_of('')", "SyntaxError"),
    ("type-broken-text", "t.model_of('list[')", "SyntaxError"),
    ("keys-not-iterable", "t.build_clause('C', 5, [1])", "TypeError"),
    ("keys-raising-iterable", "t.build_clause('C', Weird(), [1])", "Boom"),
    ("keys-empty", "t.build_clause('C', [], [1])", "any"),
    ("keys-unhashable", "t.build_clause('C', [[1]], [1])", "any"),
    ("name-not-text", "t.build_clause(5, ['k'], [1])", "ok"),
    ("base-not-a-model", "t.build_clause('C', ['k'], [1], base=int)", "TypeError"),
    ("base-not-a-class", "t.build_clause('C', ['k'], [1], base=5)", "TypeError"),
    ("validator-not-callable", "t.build_clause('C', ['k'], [1], value_validator=5)", "TypeError"),
    ("validator-raises", "t.build_clause('C', ['k'], [1], value_validator=boom)(key='k', value=1)", "Boom"),
    ("model-validator-raises", "t.build_clause('C', ['k'], [1], model_validator=boom_wrap)(key='k', value=1)", "Boom"),
    ("model-validator-returns-junk", "t.build_clause('C', ['k'], [1], model_validator=lambda c, d, h: 5)(key='k', value=1)", "any"),
]


def test_hostile_input_gives_python_errors(run_py):
    sanity = "t.build_clause('C', ['k'], [1])(key='k', value=1)"
    out = run_py(program(HOSTILE_PRELUDE, HOSTILE, sanity), flags=("-X", "dev"))
    assert mismatches(out, HOSTILE) == []


# --- Models made by keywords from C++ ---------------------------------------------
# The toolkit makes a model called by keywords through its validator when that
# gives what the class call gives; every other class goes through the call.
# Each case is made both ways and must end alike: the same instance state, the
# same error, the same warnings and the same host code run.

CALLS: list = []


class Record(BaseModel):
    """Field validators of each mode, aliases, factories, private state and a post-init: no model validator."""

    model_config = ConfigDict(extra="forbid", populate_by_name=True, str_strip_whitespace=True)

    key: str = Field(min_length=1, alias="k")
    score: float = 0.0
    tags: list[str] = Field(default_factory=list)
    point: Point | None = None
    _seen: list = PrivateAttr(default_factory=list)

    @field_validator("key")
    @classmethod
    def refuse_forbidden(cls, value: str) -> str:
        if value == "forbidden":
            raise RetrievalValueError("The key is forbidden. Use another key and retry.")
        return value

    @field_validator("score", mode="wrap")
    @classmethod
    def score_or_max(cls, value, handler):
        return handler(1.0 if value == "max" else value)

    @field_validator("tags", mode="before")
    @classmethod
    def split_tags(cls, value):
        return value.split(",") if isinstance(value, str) else value

    def model_post_init(self, context):
        CALLS.append(("post_init", self.key))
        self._seen.append(self.key)


class OwnInit(BaseModel):
    x: int = 0

    def __init__(self, **data):
        CALLS.append(("__init__", data))
        super().__init__(**data)


class OwnNew(BaseModel):
    x: int = 0

    def __new__(cls, *args, **kwargs):
        CALLS.append(("__new__", kwargs))
        return super().__new__(cls)


class CallingMeta(type(BaseModel)):
    def __call__(cls, *args, **kwargs):
        CALLS.append(("meta", kwargs))
        return super().__call__(*args, **kwargs)


class MetaCalled(BaseModel, metaclass=CallingMeta):
    x: int = 0


class Abstract(BaseModel, ABC):
    x: int = 0

    @abstractmethod
    def f(self): ...


class ReturnsAnother(BaseModel):
    x: int = 0

    @model_validator(mode="after")
    def another(self):
        return ReturnsAnother.model_construct(x=-1)


class BeforeData(BaseModel):
    x: int = 0

    @model_validator(mode="before")
    @classmethod
    def doubled(cls, data):
        CALLS.append(("before", data))
        return {"x": data["x"] * 2} if isinstance(data, dict) and "x" in data else data


class Deferred(BaseModel):
    model_config = ConfigDict(defer_build=True)
    x: int = 0


class IntList(RootModel[list[int]]):
    pass


def made(make):
    """How make() ends: the instance's class and state, or the error's class, text and
    pydantic errors; with the warnings raised and the host code run on the way."""
    CALLS.clear()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            obj = make()
        except Exception as e:
            errors = (
                [(err["type"], err["loc"], err["msg"], err["input"]) for err in e.errors()]
                if isinstance(e, ValidationError)
                else None
            )
            end = ("raised", type(e), str(e), errors)
        else:
            state = [getattr(obj, name, None) for name in
                     ("__dict__", "__pydantic_fields_set__", "__pydantic_private__", "__pydantic_extra__")]
            end = ("made", type(obj), state)
    return end, [str(w.message) for w in caught], list(CALLS)


MADE_BY_KEYWORDS = [
    (Record, {"k": "  a ", "score": "max", "tags": "x,y", "point": {"x": 1}}),
    (Record, {"key": "a", "tags": ["t"]}),
    (Record, {"k": "forbidden"}),
    (Record, {"k": ""}),
    (Record, {"k": "a", "unknown": 1}),
    (Record, {"k": "a", "score": "high", "point": {"y": 1}}),
    (Record, {}),
    (OwnInit, {"x": 1}),
    (OwnNew, {"x": "2"}),
    (MetaCalled, {"x": 3}),
    (Abstract, {"x": 1}),
    (ReturnsAnother, {"x": 1}),
    (BeforeData, {"x": 2}),
    (Deferred, {"x": "4"}),
    (Deferred, {"x": "four"}),
    (IntList, {"root": ["1", 2]}),
]


class TestMadeByKeywords:
    @pytest.mark.parametrize(("cls", "data"), MADE_BY_KEYWORDS, ids=lambda v: getattr(v, "__name__", None))
    def test_ends_as_the_class_call(self, cls, data):
        assert made(lambda: t.kwargs_of(cls, data)) == made(lambda: cls(**data))

    def test_positional_arguments_meet_the_class_call(self):
        class AB(BaseModel):
            a: int = 0
            b: int = 0

        assert made(lambda: t.keywords(AB, 3)) == made(lambda: AB(1, a=2, b=3))
        assert made(lambda: t.keywords(AB, 0)) == made(lambda: AB(a=1, b=2))

    def test_a_class_changed_after_use_is_made_as_it_now_is(self):
        class M(BaseModel):
            x: int = 0

        assert t.kwargs_of(M, {"x": 1}).x == 1
        inits = []

        def __init__(self, **data):
            inits.append(data)
            super(M, self).__init__(**data)

        M.__init__ = __init__
        assert t.kwargs_of(M, {"x": 2}).x == 2 and inits == [{"x": 2}]
        del M.__init__
        M.model_rebuild(force=True)
        assert t.kwargs_of(M, {"x": "3"}).x == 3 and inits == [{"x": 2}]
        M.__abstractmethods__ = frozenset({"f"})
        assert made(lambda: t.kwargs_of(M, {"x": 4})) == made(lambda: M(x=4))
        del M.__abstractmethods__
        M.__pydantic_decorators__ = None
        assert made(lambda: t.kwargs_of(M, {"x": 5})) == made(lambda: M(x=5))

    def test_classes_made_by_keywords_are_still_collected(self):
        def one():
            class Short(BaseModel):
                x: int = 0

            t.kwargs_of(Short, {"x": 1})
            return weakref.ref(Short)

        refs = [one() for _ in range(100)]
        gc.collect()
        assert all(ref() is None for ref in refs)


def test_a_model_made_by_keywords_skips_the_interpreted_init(run_py_json):
    # What the toolkit's way is for; in a process that has not loaded every
    # part of pydantic (no TypeAdapter), as a component's process may be.
    out = run_py_json(
        """
import json, sys
from pydantic import BaseModel
import vexo_testing as t

class M(BaseModel):
    x: int = 0

def inits(make):
    seen = []
    sys.setprofile(lambda frame, event, arg: seen.append(frame.f_code.co_name) if event == "call" else None)
    try:
        make()
    finally:
        sys.setprofile(None)
    return seen.count("__init__")

print(json.dumps(["pydantic.type_adapter" in sys.modules, inits(lambda: M(x=1)), inits(lambda: t.kwargs_of(M, {"x": 1}))]))
"""
    )
    assert out == [False, 1, 0]


@pytest.mark.parametrize(
    ("before", "after", "restore"),
    [
        ("main.BaseModel.__init__ = wrapped", "", "main.BaseModel.__init__ = own"),
        ("", "main.BaseModel.__init__ = wrapped", "main.BaseModel.__init__ = own"),
        ("M.__init__ = wrapped", "", "del M.__init__"),
        ("", "M.__init__ = wrapped", "del M.__init__"),
        # The function kept, its code replaced: what runs is no longer pydantic's.
        ("own.__code__ = wrapping.__code__", "", "own.__code__ = own_code"),
        ("", "own.__code__ = wrapping.__code__", "own.__code__ = own_code"),
    ],
    ids=["base-before-first-use", "base-after-first-use", "model-before-first-use", "model-after-first-use",
         "base-code-before-first-use", "base-code-after-first-use"],
)
def test_a_replaced_init_is_run_for_a_model_made_by_keywords(run_py_json, before, after, restore):
    # In a fresh interpreter, so that the replacement may come before the toolkit's first sight of pydantic.
    out = run_py_json(
        f"""
import functools, json, sys
import pydantic.main as main

own = main.BaseModel.__init__
own_code = own.__code__

@functools.wraps(own)  # named as pydantic's own, as instrumentation leaves it
def wrapped(self, /, **data):
    own(self, **{{k: v * 10 for k, v in data.items()}})

def wrapping(self, /, **data):  # run in pydantic's namespace as the code of pydantic's function
    self.__pydantic_validator__.validate_python({{k: v * 10 for k, v in data.items()}}, self_instance=self)

class M(main.BaseModel):
    x: int = 0

{before}
import vexo_testing as t

def run(x):
    seen = []
    sys.setprofile(lambda frame, event, arg: seen.append(frame.f_code.co_name) if event == "call" else None)
    try:
        made = t.kwargs_of(M, {{"x": x}})
    finally:
        sys.setprofile(None)
    return [type(made).__name__, made.x, sum(seen.count(name) for name in ("__init__", "wrapped", "wrapping"))]

first = run(1)
{after}
replaced = run(5)
{restore}
print(json.dumps([first, replaced, run(6)]))
"""
    )
    first, replaced, restored = out
    assert first[:2] == ["M", 10 if before else 1]
    assert replaced[:2] == ["M", 50] and replaced[2] >= 1
    # Once pydantic's own is back, the model is made without an interpreted __init__.
    assert restored == ["M", 6, 0]


class OwnValidate(TypeAdapter):
    def validate_python(self, value, /, **kwargs):
        CALLS.append(("validate_python", value))
        return super().validate_python(value, **kwargs)


def shadowed(adapter):
    adapter.validate_python = lambda value: ("shadowed", value)
    return adapter


class TestAdapters:
    @pytest.mark.parametrize(
        ("make", "value"),
        [
            (lambda: TypeAdapter(int), "5"),
            (lambda: TypeAdapter(int), "five"),
            (lambda: TypeAdapter(list[int]), ["1", 2]),
            (lambda: TypeAdapter(Record), {"k": "a"}),
            (lambda: TypeAdapter(int, config=ConfigDict(defer_build=True)), "6"),
            (lambda: OwnValidate(int), "7"),
            (lambda: shadowed(TypeAdapter(int)), "8"),
        ],
        ids=["int", "int-refused", "list", "model", "deferred", "subclass", "shadowed"],
    )
    def test_validate_python_ends_as_the_adapters_own(self, make, value):
        assert made(lambda: t.validate_python(make(), value)) == made(lambda: make().validate_python(value))

    @pytest.mark.parametrize(
        ("replace", "restore"),
        [
            ("ta.TypeAdapter.validate_python = wrapped\nfirst_use()", "ta.TypeAdapter.validate_python = own"),
            ("first_use()\nta.TypeAdapter.validate_python = wrapped", "ta.TypeAdapter.validate_python = own"),
            (
                "class Sub(ta.TypeAdapter):\n    validate_python = wrapped\n"
                "ta.TypeAdapter = pydantic.TypeAdapter = Sub\nfirst_use()",
                "del Sub.validate_python",
            ),
        ],
        ids=["class-before-first-use", "class-after-first-use", "subclass-before-first-use"],
    )
    def test_validate_python_replaced_by_the_host_is_the_one_run(self, run_py_json, replace, restore):
        # In a fresh interpreter, so that the toolkit's first sight of pydantic may come after the replacement.
        out = run_py_json(
            f"""
import functools, json, sys
import pydantic, pydantic.type_adapter as ta
import vexo_testing as t

own = ta.TypeAdapter.validate_python

@functools.wraps(own)  # named as pydantic's own, as instrumentation leaves it
def wrapped(self, value, /, **kwargs):
    return ["wrapped", own(self, value, **kwargs)]

def first_use():
    t.validate_python(ta.TypeAdapter(int), "1")

def run(value):
    seen = []
    sys.setprofile(lambda frame, event, arg: seen.append(frame.f_code.co_name) if event == "call" else None)
    try:
        return [t.validate_python(adapter, value), seen.count("validate_python") + seen.count("wrapped")]
    finally:
        sys.setprofile(None)

{replace}
adapter = ta.TypeAdapter(int)
replaced = run("5")
{restore}
print(json.dumps([replaced, run("6")]))
"""
        )
        # Once pydantic's own is back, the adapter's validator runs without the interpreted method.
        assert out == [[["wrapped", 5], 2], [6, 0]]

    def test_validate_python_whose_code_is_replaced_runs_that_code(self, run_py_json):
        out = run_py_json(
            """
import json, sys
import pydantic.type_adapter as ta
import vexo_testing as t

own = ta.TypeAdapter.validate_python
own_code = own.__code__

def validate_python(self, value, /, **kwargs):  # run in pydantic's namespace as its function's code
    return ["replaced", self.validator.validate_python(value)]

def run(value):
    seen = []
    sys.setprofile(lambda frame, event, arg: seen.append(frame.f_code) if event == "call" else None)
    try:
        return [t.validate_python(adapter, value), seen.count(own.__code__)]
    finally:
        sys.setprofile(None)

adapter = ta.TypeAdapter(int)
first = run("4")
own.__code__ = validate_python.__code__
replaced = run("5")
own.__code__ = own_code
print(json.dumps([first, replaced, run("6")]))
"""
        )
        # With pydantic's code back, the adapter's validator runs without the interpreted method again.
        assert out == [[4, 0], [["replaced", 5], 1], [6, 0]]
