"""Records of filter extraction: results, rule configuration, retriever parameters,
field descriptors and metadata catalogues (vexo_retrieval.filter_extractor.schema)."""

from __future__ import annotations

import re
from datetime import date, datetime
from enum import Enum
from typing import Callable, Literal, Optional, Union

import pytest
from pydantic import BaseModel, Field, ValidationError

from vexo_datastore.core.filters.schema import FilterClause, FilterOperator, QueryFilter, QueryOptions
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.filter_extractor import schema as S
from vexo_retrieval.filter_extractor.schema import (
    FieldDescriptor,
    FieldExtractionRule,
    FieldKey,
    FilterExtractionResult,
    FulltextRetrieverParams,
    HybridRetrieverParams,
    MetadataCatalog,
    NimbrelRetrieverParams,
    RuleBasedFilterConfig,
    VectorRetrieverParams,
)

ALL_OPERATORS = list(FilterOperator)
PARAMS = [
    (VectorRetrieverParams, "vector", ["top_k", "threshold"]),
    (FulltextRetrieverParams, "fulltext", ["top_k", "strategy", "k1", "b"]),
    (HybridRetrieverParams, "hybrid", ["top_k", "threshold"]),
    (NimbrelRetrieverParams, "nimbrel", ["top_k", "site", "result_type", "snippet_count"]),
]


class TestRetrieverParams:
    @pytest.mark.parametrize(("model", "tag", "fields"), PARAMS)
    def test_defaults_hold_the_tag_and_none(self, model, tag, fields):
        params = model()
        assert issubclass(model, BaseModel)
        assert list(model.model_fields) == ["retriever_type", *fields]
        assert params.retriever_type == tag
        assert all(getattr(params, name) is None for name in fields)
        with pytest.raises(ValidationError):
            model(retriever_type="graph")

    @pytest.mark.parametrize(
        ("model", "field", "good", "bad"),
        [
            (VectorRetrieverParams, "top_k", [1, 7, None], [0, -1]),
            (NimbrelRetrieverParams, "snippet_count", [1, None], [0, -1]),
            (VectorRetrieverParams, "threshold", [0, 1, 0.5, None], [-0.01, 1.01]),
            (HybridRetrieverParams, "threshold", [0.0, 1.0], [1.5]),
            (FulltextRetrieverParams, "k1", [-3.5, 0.0, 2.0], ["x"]),
            (FulltextRetrieverParams, "b", [-1.0, 0.75], []),
            (FulltextRetrieverParams, "strategy", ["bm25", ""], [3]),
            (NimbrelRetrieverParams, "site", ["a.org", ["a.org", "b.org"], None], [3]),
            (NimbrelRetrieverParams, "result_type", ["anything"], [1]),
        ],
    )
    def test_bounds(self, model, field, good, bad):
        for value in good:
            assert getattr(model(**{field: value}), field) == value
        for value in bad:
            with pytest.raises(ValidationError):
                model(**{field: value})

    def test_other_kind_is_refused(self):
        with pytest.raises(ValidationError):
            VectorRetrieverParams(retriever_type="hybrid")

    def test_result_validates_params_by_their_tag(self):
        result = FilterExtractionResult.model_validate(
            {"query": "q", "retriever_params": {"retriever_type": "hybrid", "top_k": 3}}
        )
        assert type(result.retriever_params) is HybridRetrieverParams
        assert result.retriever_params.top_k == 3
        for bad in ({"retriever_type": "graph"}, {"top_k": 3}, "vector"):
            with pytest.raises(ValidationError):
                FilterExtractionResult.model_validate({"query": "q", "retriever_params": bad})
        given = NimbrelRetrieverParams(site="a.org")
        assert FilterExtractionResult(query="q", retriever_params=given).retriever_params is given

    def test_aliases(self):
        from typing import get_args

        assert S.RetrieverParamsType is not None and S.RetrieverParams is not None
        members = get_args(get_args(S.RetrieverParams)[0])
        assert members == (VectorRetrieverParams, FulltextRetrieverParams, HybridRetrieverParams, NimbrelRetrieverParams)
        assert set(get_args(S.RetrieverParamsType)) == {
            type[VectorRetrieverParams], type[FulltextRetrieverParams], type[HybridRetrieverParams],
            type[NimbrelRetrieverParams], type(None),
        }


class TestResultAndRules:
    def test_result_fields_and_defaults(self):
        a, b = FilterExtractionResult(query="q"), FilterExtractionResult(query="q")
        assert list(FilterExtractionResult.model_fields) == ["query", "query_filter", "query_options", "retriever_params"]
        assert a.query_filter is None and a.retriever_params is None
        assert isinstance(a.query_options, QueryOptions) and a.query_options is not b.query_options
        with pytest.raises(ValidationError):
            FilterExtractionResult()
        built = FilterExtractionResult(
            query="q",
            query_filter=QueryFilter(filters=[FilterClause(key="a", value=1)]),
            query_options=QueryOptions(limit=2),
        )
        assert built.query_options.limit == 2

    def test_config_defaults_and_order(self):
        config = RuleBasedFilterConfig()
        assert (config.query, config.query_filter, config.query_options) == (None, None, None)
        assert list(RuleBasedFilterConfig.model_fields) == ["query", "query_filter", "query_options"]
        assert RuleBasedFilterConfig.model_config.get("arbitrary_types_allowed") is True
        assert FieldExtractionRule.model_config.get("arbitrary_types_allowed") is True

    @pytest.mark.parametrize("rule", ["department (\\w+)", "", "a(", re.compile("x"), str.upper])
    def test_rules_are_kept_as_given(self, rule):
        # A string stays the string given (it is compiled by the extractor, not here).
        config = RuleBasedFilterConfig(
            query=rule, query_filter={"dept": FieldExtractionRule(rule=rule, operator=FilterOperator.EQ)}
        )
        assert config.query is rule or (isinstance(rule, str) and config.query == rule and type(config.query) is str)
        kept = config.query_filter["dept"].rule
        assert kept is rule or (type(kept) is str and kept == rule)

    def test_query_filter_mapping_keeps_order_and_validates_entries(self):
        config = RuleBasedFilterConfig(
            query_filter={
                "z": {"rule": "z(\\d)", "operator": "eq"},
                "a": FieldExtractionRule(rule="a", operator=FilterOperator.IN),
            }
        )
        assert list(config.query_filter) == ["z", "a"]
        assert isinstance(config.query_filter["z"], FieldExtractionRule)
        assert config.query_filter["z"].operator is FilterOperator.EQ
        assert config.query_filter["z"].rule == "z(\\d)"

    @pytest.mark.parametrize(
        "kwargs",
        [{"rule": "x"}, {"operator": "eq"}, {"rule": "x", "operator": "between"}, {"rule": 5, "operator": "eq"},
         {"rule": re.compile(b"x"), "operator": "eq"}],
    )
    def test_bad_field_rules(self, kwargs):
        with pytest.raises(ValidationError):
            FieldExtractionRule(**kwargs)

    def test_bad_config_values(self):
        for kwargs in ({"query": 5}, {"query_options": "limit"}, {"query_filter": {"a": 1}}):
            with pytest.raises(ValidationError):
                RuleBasedFilterConfig(**kwargs)


class TestFieldDescriptor:
    def test_defaults(self):
        a = FieldDescriptor(name="a", python_type=str)
        b = FieldDescriptor(name="a", python_type=str)
        assert (a.description, a.allowed_values, a.example_values) == (None, None, None)
        assert a.allowed_operators == ALL_OPERATORS
        assert a.allowed_operators is not b.allowed_operators
        assert a.python_type is str
        assert FieldDescriptor.model_config.get("arbitrary_types_allowed") is True

    def test_field_key_constants(self):
        assert (FieldKey.NAME, FieldKey.PYTHON_TYPE, FieldKey.DESCRIPTION) == ("name", "python_type", "description")
        assert (FieldKey.ALLOWED_VALUES, FieldKey.ALLOWED_OPERATORS, FieldKey.EXAMPLE_VALUES) == (
            "allowed_values", "allowed_operators", "example_values")
        assert isinstance(FieldKey, type) and not issubclass(FieldKey, Enum)

    @pytest.mark.parametrize(
        "python_type", [str, int, float, bool, date, datetime, Literal["a", "b"], list[str], VectorRetrieverParams]
    )
    def test_json_schema_types_pass(self, python_type):
        assert FieldDescriptor(name="f", python_type=python_type).python_type is python_type

    @pytest.mark.parametrize("python_type", [Callable[[int], int], type("Plain", (), {})])
    def test_types_without_json_schema_fail(self, python_type):
        with pytest.raises(ValidationError) as info:
            FieldDescriptor(name="f", python_type=python_type)
        error = info.value.errors()[0]["ctx"]["error"]
        assert isinstance(error, RetrievalValueError)
        assert str(error) == (
            f"python_type {python_type!r} cannot be expressed as JSON Schema. Use a supported type and retry."
        )
        assert error.__cause__ is not None

    @pytest.mark.parametrize(
        "make",
        [
            lambda text: FieldDescriptor(name="f", python_type=text),
            lambda text: MetadataCatalog.model_validate({"fields": [{"name": "f", "python_type": text}]}),
            lambda text: MetadataCatalog.model_validate_json(
                '{"fields": [{"name": "f", "python_type": %s}]}' % __import__("json").dumps(text)),
        ],
    )
    @pytest.mark.parametrize("text", ["int", "__import__('sys').modules.setdefault('vexo_ran_a_type_name', int)"])
    def test_type_names_given_as_text_are_refused_unread(self, make, text):
        # A catalogue may come from data: a type name in it is never evaluated.
        with pytest.raises(ValidationError) as info:
            make(text)
        error = info.value.errors()[0]["ctx"]["error"]
        assert isinstance(error, RetrievalValueError)
        assert str(error) == f"python_type {text!r} cannot be expressed as JSON Schema. Use a supported type and retry."
        assert "vexo_ran_a_type_name" not in __import__("sys").modules

    def test_operators_and_lists_validate(self):
        d = FieldDescriptor(name="f", python_type=int, allowed_operators=["eq", "in"], allowed_values=(1, 2))
        assert d.allowed_operators == [FilterOperator.EQ, FilterOperator.IN]
        assert d.allowed_values == [1, 2]
        for bad in ({"name": 3}, {"allowed_operators": ["between"]}, {"allowed_values": 5}):
            with pytest.raises(ValidationError):
                FieldDescriptor(**{"name": "f", "python_type": int, **bad})

    @pytest.mark.parametrize(
        ("python_type", "written"),
        [(str, "str"), (VectorRetrieverParams, "VectorRetrieverParams"), (date, "date"), (list[int], "list")],
    )
    def test_dump_writes_type_names(self, python_type, written):
        d = FieldDescriptor(name="f", python_type=python_type)
        assert d.model_dump()["python_type"] == written
        assert f'"python_type":"{written}"' in d.model_dump_json()

    def test_dump_of_literal_falls_back_to_its_name(self):
        dumped = FieldDescriptor(name="f", python_type=Literal["a"]).model_dump()["python_type"]
        assert dumped == (getattr(Literal["a"], "__name__", None) or getattr(Literal["a"], "_name", None)
                          or str(Literal["a"]))


class Meta(BaseModel):
    status: Literal["active", "archived"]
    score: float


class Doc(BaseModel):
    meta: Meta
    maybe: Optional[Meta] = None
    pipe: Meta | None = None
    title: str = ""


class Odd(BaseModel):
    u: int | str = 0


class OddTyping(BaseModel):
    u: Union[int, str] = 0


class Mapping(BaseModel):
    d: dict = {}


class Color(Enum):
    RED = "red"


class WithEnum(BaseModel):
    c: Color = Color.RED


class Extras(BaseModel):
    lit: Literal["x", "y"] = Field("x", json_schema_extra={"allowed_values": ["ignored"]})
    tags: list[int] | None = Field(None, json_schema_extra={"allowed_values": []})
    described: str = Field("", description="own", json_schema_extra={"description": "extra"})
    fallback: str = Field("", description="", json_schema_extra={"description": "from extra"})
    ops: int = Field(0, json_schema_extra={"allowed_operators": ["eq", "gt"], "example_values": [1, 2]})
    no_ops: int = Field(0, json_schema_extra={"allowed_operators": []})


class Root(BaseModel):
    meta: Meta
    odd: Odd = Odd()
    odd_typing: OddTyping = OddTyping()
    mapping: Mapping = Mapping()
    with_enum: WithEnum = WithEnum()
    extras: Extras = Extras()


class TestCatalog:
    def test_fields_required_and_kept_in_order(self):
        fields = [FieldDescriptor(name=n, python_type=str) for n in ("b", "a", "b")]
        assert [f.name for f in MetadataCatalog(fields=fields).fields] == ["b", "a", "b"]
        with pytest.raises(ValidationError):
            MetadataCatalog()

    @pytest.mark.parametrize("prefix", ["meta", "maybe", "pipe"])
    def test_from_pydantic(self, prefix):
        catalog = MetadataCatalog.from_pydantic(Doc, prefix)
        status, score = catalog.fields
        assert (status.name, score.name) == (f"{prefix}.status", f"{prefix}.score")
        assert status.python_type == Literal["active", "archived"] and status.allowed_values == ["active", "archived"]
        assert score.python_type is float and score.allowed_values is None
        assert status.allowed_operators == ALL_OPERATORS == score.allowed_operators

    def test_from_pydantic_returns_the_calling_class(self):
        class MyCatalog(MetadataCatalog):
            pass

        assert type(MyCatalog.from_pydantic(Doc, "meta")) is MyCatalog

    @pytest.mark.parametrize(
        ("prefix", "message"),
        [
            ("", "`` does not refer to a field of the model. Use an existing field path and retry."),
            ("meta.x", "`meta.x` does not refer to a field of the model. Use an existing field path and retry."),
            ("nothing", "`nothing` does not refer to a field of the model. Use an existing field path and retry."),
            ("title", "`title` is not a model. Use a field that holds a model and retry."),
            ("meta.score.x", "`meta.score.x` does not refer to a field of the model. Use an existing field path and retry."),
        ],
    )
    def test_prefix_errors(self, prefix, message):
        with pytest.raises(RetrievalValueError) as info:
            MetadataCatalog.from_pydantic(Doc, prefix)
        assert str(info.value) == message

    def test_prefix_on_a_field_without_annotation(self):
        class Broken(BaseModel):
            meta: Meta

        Broken.model_fields["meta"].annotation = None
        with pytest.raises(RetrievalValueError, match="^`meta` field has no type annotation. Add a type annotation"):
            MetadataCatalog.from_pydantic(Broken, "meta")

    @pytest.mark.parametrize(
        ("prefix", "message"),
        [
            ("odd", "Cannot map type int | str: not a valid type. Use a supported type and retry."),
            ("odd_typing", "Cannot map type typing.Union[int, str]: non-optional Union is not supported. "
                           "Use an optional type or a single type and retry."),
            ("mapping", "Cannot map type <class 'dict'>: unsupported scalar type. Use str, int, float, or bool and retry."),
            ("with_enum", f"Cannot map type {Color}: unsupported scalar type. Use str, int, float, or bool and retry."),
        ],
    )
    def test_type_errors(self, prefix, message):
        with pytest.raises(RetrievalValueError) as info:
            MetadataCatalog.from_pydantic(Root, prefix)
        assert str(info.value) == message

    def test_extras(self):
        fields = {f.name.split(".")[1]: f for f in MetadataCatalog.from_pydantic(Root, "extras").fields}
        assert fields["lit"].allowed_values == ["x", "y"]
        assert fields["tags"].python_type == list[int] and fields["tags"].allowed_values == []
        assert fields["described"].description == "own"
        assert fields["fallback"].description == "from extra"
        assert fields["ops"].allowed_operators == [FilterOperator.EQ, FilterOperator.GT]
        assert fields["ops"].example_values == [1, 2]
        assert fields["no_ops"].allowed_operators == ALL_OPERATORS

    def test_a_callable_extra_holds_no_entries(self):
        # pydantic's other form of json_schema_extra edits the schema in place and names nothing.
        class Edited(BaseModel):
            level: int = Field(0, description="own", json_schema_extra=lambda schema: schema.update(x=1))

        class Holder(BaseModel):
            meta: Edited

        (level,) = MetadataCatalog.from_pydantic(Holder, "meta").fields
        assert (level.name, level.python_type, level.description) == ("meta.level", int, "own")
        assert level.allowed_values is None and level.allowed_operators == ALL_OPERATORS

    @pytest.mark.parametrize(
        ("annotation", "expected"),
        [
            (Optional[int], int),
            (int | None, int),
            (Union[int, str, None], Union[int, str, None]),
            (int | str | None, int | str | None),
            (list[int] | None, list[int]),
            (int, int),
        ],
    )
    def test_resolve_field_annotation(self, annotation, expected):
        assert MetadataCatalog._resolve_field_annotation(annotation) == expected

    @pytest.mark.parametrize(
        ("type_", "expected"),
        [
            (Literal[1, 2], (Literal[1, 2], [1, 2])),
            (Optional[int], (int, None)),
            (Optional[list[int]], (list[int], None)),
            (list[str], (list[str], None)),
            (Meta, (Meta, None)),
            (datetime, (datetime, None)),
            (bool, (bool, None)),
        ],
    )
    def test_map_type(self, type_, expected):
        assert MetadataCatalog._map_type(type_) == expected

    @pytest.mark.parametrize("type_", [dict[str, int], tuple[int, int], None, int | str])
    def test_map_type_refuses_other_forms(self, type_):
        with pytest.raises(RetrievalValueError, match="not a valid type"):
            MetadataCatalog._map_type(type_)

    def test_map_type_refuses_str_subclass(self):
        class Name(str):
            pass

        with pytest.raises(RetrievalValueError, match="unsupported scalar type"):
            MetadataCatalog._map_type(Name)

    def test_subclass_helpers_are_used(self):
        calls = []

        class Traced(MetadataCatalog):
            @classmethod
            def _resolve_prefix_to_submodel(cls, model, prefix):
                calls.append(("prefix", prefix))
                return super()._resolve_prefix_to_submodel(model, prefix)

            @staticmethod
            def _map_type(type_):
                calls.append(("map", type_))
                return str, None

        catalog = Traced.from_pydantic(Doc, "meta")
        assert [f.python_type for f in catalog.fields] == [str, str]
        assert calls[0] == ("prefix", "meta") and len(calls) == 3

    def test_invalid_descriptor_fails_the_whole_reflection(self):
        class Bad(BaseModel):
            ok: int = 0
            bad: int = Field(0, json_schema_extra={"allowed_operators": ["between"]})

        class Holder(BaseModel):
            inner: Bad = Bad()

        with pytest.raises(ValidationError):
            MetadataCatalog.from_pydantic(Holder, "inner")


def test_signatures_and_annotations():
    import inspect
    import typing

    sig = inspect.signature(MetadataCatalog.from_pydantic)
    assert list(sig.parameters) == ["model", "prefix"]
    hints = typing.get_type_hints(MetadataCatalog.from_pydantic)
    assert hints["prefix"] is str
