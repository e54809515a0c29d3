"""The language-model filter extractor: the constrained answer classes built from
a catalogue, construction, and extraction through a local model."""

from __future__ import annotations

import asyncio
import json
from typing import Literal

import pytest
from pydantic import BaseModel, ValidationError

from vexo_datastore.core.filters.schema import (
    FilterClause,
    FilterCondition,
    FilterOperator,
    QueryFilter,
    QueryOptions,
)
from vexo_inference.component import LMComponent
from vexo_inference.lm_invoker.callable_lm_invoker import CallableLMInvoker
from vexo_inference.schema.lm_output import LMOutput
from vexo_inference.schema.message import Message
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.filter_extractor import (
    FieldDescriptor,
    FilterExtractionResult,
    LMFilterExtractor,
    MetadataCatalog,
)
from vexo_retrieval.filter_extractor import lm_filter_extractor as module
from vexo_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
from vexo_retrieval.filter_extractor.schema import HybridRetrieverParams, VectorRetrieverParams

EQ, IN, GT = FilterOperator.EQ, FilterOperator.IN, FilterOperator.GT
NO_STRUCTURE = "The language model did not return a structured output. Use a language model that supports structured output and retry."


def run(coro):
    return asyncio.run(coro)


def descriptor(name, python_type=str, **kw):
    return FieldDescriptor(name=name, python_type=python_type, **kw)


@pytest.fixture
def cat():
    return MetadataCatalog(
        fields=[
            descriptor("metadata.department", allowed_values=["InfoSec", "HR"], allowed_operators=[EQ, IN]),
            descriptor("metadata.year", int, allowed_operators=[EQ, GT]),
        ]
    )


def invoker(answer=None, schema=None):
    """A local model answering with `answer` (a value, or a function of the messages)."""
    calls = []

    def respond(messages):
        calls.append(messages)
        return answer(messages) if callable(answer) else answer

    lm = CallableLMInvoker(respond, response_schema=schema)
    lm.seen = calls
    return lm


def build(cat, params=None):
    return LMFilterExtractor._build_constrained_request_class(cat, params)


class TestConstrainedClasses:
    def test_clause_model_of_the_example_field(self, cat):
        clause = LMFilterExtractor._build_clause_model(0, cat.fields[0])
        assert clause.__name__ == "_Clause_0" and issubclass(clause, FilterClause)
        assert clause.model_fields["key"].annotation == Literal["metadata.department"]
        assert clause.model_fields["operator"].annotation == Literal[EQ, IN]
        assert clause.model_fields["value"].annotation == (
            Literal["InfoSec", "HR"] | list[Literal["InfoSec", "HR"]])
        assert all(clause.model_fields[f].is_required() for f in ("key", "operator", "value"))
        ok = clause(key="metadata.department", operator="in", value=["HR"])
        assert ok.operator is IN
        assert clause(key="metadata.department", operator="eq", value=["HR", "InfoSec"]).value == ["HR", "InfoSec"]
        for bad in ({"value": "Ops"}, {"operator": "gt"}, {"key": "metadata.year"}, {"value": ["HR", "Ops"]}):
            with pytest.raises(ValidationError):
                clause(**{"key": "metadata.department", "operator": "eq", "value": "HR", **bad})

    def test_value_type_follows_the_field_collection_flag(self):
        eq_only = LMFilterExtractor._build_clause_model(1, descriptor("n", int, allowed_operators=[EQ]))
        assert eq_only(key="n", operator="eq", value=3).value == 3
        with pytest.raises(ValidationError):
            eq_only(key="n", operator="eq", value=[3])
        with_in = LMFilterExtractor._build_clause_model(1, descriptor("n", int, allowed_operators=[EQ, IN]))
        assert with_in(key="n", operator="eq", value=[3, 4]).value == [3, 4]
        assert with_in(key="n", operator="in", value=3).value == 3

    def test_clause_names_follow_positions(self):
        cat = MetadataCatalog(fields=[descriptor(n) for n in ("x", "y", "z")])
        result = build(cat)
        filter_cls = result.model_fields["query_filter"].annotation.__args__[0]
        schema = result.model_json_schema()
        assert {"_Clause_0", "_Clause_1", "_Clause_2", "_ConstrainedQueryFilter"} <= set(schema["$defs"])
        assert filter_cls.__name__ == "_ConstrainedQueryFilter"

    def test_clause_name_of_a_position_given_as_text(self):
        class Text(str):
            def encode(self, *args, **kwargs):
                return None

        class Odd:
            def __str__(self):
                return Text("7")

        field = descriptor("n", int)
        assert LMFilterExtractor._build_clause_model(Odd(), field).__name__ == "_Clause_7"
        with pytest.raises(UnicodeEncodeError):
            LMFilterExtractor._build_clause_model("\ud800", field)

    def test_request_class(self, cat):
        result = build(cat)
        assert result.__name__ == "_ConstrainedFilterExtractionResult" and issubclass(result, FilterExtractionResult)
        answer = result.model_validate(
            {
                "query": "security docs",
                "query_filter": {
                    "filters": [
                        {"key": "metadata.department", "operator": "eq", "value": "InfoSec"},
                        {"filters": [{"filters": [{"key": "metadata.year", "operator": "gt", "value": 2020}]}],
                         "condition": "or"},
                    ]
                },
                "query_options": {"limit": 5},
            }
        )
        assert isinstance(answer.query_filter, QueryFilter)
        assert answer.query_filter.condition is FilterCondition.AND
        nested = answer.query_filter.filters[1].filters[0].filters[0]
        assert isinstance(nested, FilterClause) and nested.value == 2020
        assert answer.query_options.limit == 5 and answer.retriever_params is None
        assert result.model_validate({"query": "q", "query_filter": None}).query_filter is None
        assert isinstance(result(query="q").query_options, QueryOptions)

    @pytest.mark.parametrize(
        "entry",
        [
            {"key": "metadata.team", "operator": "eq", "value": "HR"},
            {"key": "metadata.year", "operator": "in", "value": [2020]},
            {"key": "metadata.year", "operator": "eq", "value": "recent"},
            {"key": "metadata.department", "operator": "eq"},
            {"filters": [{"filters": [{"key": "metadata.department", "operator": "eq", "value": "Ops"}]}]},
        ],
    )
    def test_request_class_refuses_what_the_catalogue_does_not_allow(self, cat, entry):
        with pytest.raises(ValidationError):
            build(cat).model_validate({"query": "q", "query_filter": {"filters": [entry]}})

    def test_json_schema_shows_only_catalogue_keys_and_operators(self, cat):
        schema = build(cat, VectorRetrieverParams).model_json_schema()
        json.dumps(schema)
        defs = schema["$defs"]
        department, year = defs["_Clause_0"]["properties"], defs["_Clause_1"]["properties"]
        assert department["key"]["const"] == "metadata.department"
        assert department["operator"]["enum"] == ["eq", "in"]
        assert department["value"]["anyOf"][0]["enum"] == ["InfoSec", "HR"]
        assert year["key"]["const"] == "metadata.year" and year["operator"]["enum"] == ["eq", "gt"]
        assert year["value"]["type"] == "integer"
        items = defs["_ConstrainedQueryFilter"]["properties"]["filters"]["items"]["anyOf"]
        assert items == [{"$ref": "#/$defs/_Clause_0"}, {"$ref": "#/$defs/_Clause_1"},
                         {"$ref": "#/$defs/_ConstrainedQueryFilter"}]
        params = schema["properties"]["retriever_params"]["anyOf"]
        assert params == [{"$ref": "#/$defs/VectorRetrieverParams"}, {"type": "null"}]

    def test_empty_catalogue_accepts_no_filter(self):
        result = build(MetadataCatalog(fields=[]))
        assert result.model_validate({"query": "q"}).query_filter is None
        with pytest.raises(ValidationError):
            result.model_validate({"query": "q", "query_filter": {"filters": []}})
        annotation, default = LMFilterExtractor._build_constrained_query_filter([])
        assert annotation is type(None) and default is None
        hybrid = result.model_validate({"query": "q", "retriever_params": {"retriever_type": "hybrid"}})
        assert isinstance(hybrid.retriever_params, HybridRetrieverParams)

    def test_retriever_params_of_one_kind(self, cat):
        result = build(cat, VectorRetrieverParams)
        assert result.model_validate({"query": "q", "retriever_params": {"top_k": 2}}).retriever_params.top_k == 2
        assert result.model_validate({"query": "q"}).retriever_params is None
        with pytest.raises(ValidationError):
            result.model_validate({"query": "q", "retriever_params": {"retriever_type": "hybrid"}})

    def test_namesakes_both_join_the_union(self):
        cat = MetadataCatalog(fields=[descriptor("a", int, allowed_operators=[EQ]), descriptor("a", str, allowed_operators=[IN])])
        result = build(cat)
        assert result.model_validate({"query": "q", "query_filter": {"filters": [
            {"key": "a", "operator": "eq", "value": 1}, {"key": "a", "operator": "in", "value": ["x"]}]}})

    def test_each_build_makes_new_classes(self, cat):
        a, b = build(cat), build(cat)
        assert a is not b and a.__name__ == b.__name__

    def test_inner_builders_are_reached_through_the_base_class(self, cat):
        class Custom(LMFilterExtractor):
            @staticmethod
            def _build_clause_model(idx, field):
                raise AssertionError("not used")

        assert Custom._build_constrained_request_class(cat, None).__name__ == "_ConstrainedFilterExtractionResult"

    def test_array_operators_and_templates(self):
        assert FilterOperator.ARRAY_CONTAINS in module.ARRAY_FILTER_OPERATORS
        assert module.DEFAULT_USER_TEMPLATE == "Query: {query}"
        lines = module.DEFAULT_SYSTEM_TEMPLATE.split("\n")
        assert len(lines) == 9 and lines[-1] == "" and lines[1] == "" and lines[2] == "Rules:"
        assert lines[0] == "You extract structured retrieval parameters from a natural language query."
        assert lines[6] == '- Set query_options.limit when the user specifies a count ("top 5", "show me 3 results").'
        assert LMFilterExtractor.prompt_vars == {"query"}
        assert LMFilterExtractor.default_system_template == module.DEFAULT_SYSTEM_TEMPLATE
        assert LMFilterExtractor.default_user_template == module.DEFAULT_USER_TEMPLATE
        assert LMFilterExtractor.__bases__ == (BaseFilterExtractor, LMComponent)


def test_array_operators_fall_back_when_the_store_lacks_them(run_py):
    out = run_py(
        """
        import sys
        import vexo_datastore.core.filters.schema as schema
        del schema.ARRAY_FILTER_OPERATORS
        try:
            import vexo_retrieval.filter_extractor
        except ImportError as e:
            print("rule-based extractor needs it:", e.name)
        operators = sys.modules["vexo_retrieval.filter_extractor.lm_filter_extractor"].ARRAY_FILTER_OPERATORS
        print(type(operators).__name__, sorted(m.value for m in operators))
        """
    )
    assert out.splitlines() == [
        "rule-based extractor needs it: vexo_datastore.core.filters.schema",
        "frozenset ['all', 'any', 'array_contains', 'in', 'nin']",
    ]


class TestConstruction:
    def test_builds_from_the_catalogue_and_leaves_the_invoker_alone(self, cat):
        lm = invoker()
        extractor = LMFilterExtractor(lm, cat, VectorRetrieverParams)
        assert extractor.lm_invoker is lm and lm.response_schema is None
        assert extractor.metadata_catalog is cat and extractor.retrieval_params_type is VectorRetrieverParams
        assert extractor._constrained_request_class.__name__ == "_ConstrainedFilterExtractionResult"

    def test_invoker_schema_wins(self, cat):
        class Mine(FilterExtractionResult):
            pass

        extractor = LMFilterExtractor(invoker(schema=Mine), cat, response_schema=FilterExtractionResult)
        assert extractor._constrained_request_class is Mine
        assert LMFilterExtractor(invoker(), cat, None, FilterExtractionResult)._constrained_request_class is (
            FilterExtractionResult)

    def test_schemas_that_are_not_result_classes(self, cat):
        with pytest.raises(RetrievalValueError) as info:
            LMFilterExtractor(invoker(schema={"type": "object"}), cat)
        assert str(info.value) == (
            "lm_invoker.response_schema must be a subclass of FilterExtractionResult, got {'type': 'object'}. "
            "Use a schema that matches the invoker and retry."
        )

        class Other(BaseModel):
            pass

        with pytest.raises(RetrievalValueError) as info:
            LMFilterExtractor(invoker(), cat, response_schema=Other)
        assert str(info.value) == (
            f"response_schema must be a subclass of FilterExtractionResult, got {Other!r}. "
            "Use a FilterExtractionResult subclass and retry."
        )
        with pytest.raises(RetrievalValueError, match="got 'text'"):
            LMFilterExtractor(invoker(), cat, response_schema="text")

    def test_invoker_without_a_schema_attribute(self, cat):
        class Bare:
            async def invoke(self, messages):
                return LMOutput()

        with pytest.raises(AttributeError):
            LMFilterExtractor(Bare(), cat)

    def test_build_errors_propagate(self):
        class NoSchema:
            pass

        bad = MetadataCatalog.model_construct(
            fields=[FieldDescriptor.model_construct(name="x", python_type=NoSchema, allowed_values=None,
                                                    allowed_operators=[EQ])]
        )
        with pytest.raises(Exception) as info:
            LMFilterExtractor(invoker(), bad)
        assert not isinstance(info.value, RetrievalValueError)

    def test_from_metadata_catalog(self, cat):
        captured = {}

        class Recording(LMFilterExtractor):
            @classmethod
            def from_config(cls, **kwargs):
                captured.update(kwargs)
                return super().from_config(**kwargs)

        extractor = Recording.from_metadata_catalog("local/echo", cat, HybridRetrieverParams)
        assert type(extractor) is Recording
        assert list(captured) == ["model_id", "config", "system_template", "user_template", "metadata_catalog",
                                  "retrieval_params_type", "response_schema"]
        built = captured["response_schema"]
        assert captured["config"] == {"response_schema": built}
        assert captured["system_template"] is None and captured["user_template"] is None
        assert extractor._constrained_request_class is built
        assert extractor.lm_invoker.response_schema is built
        assert extractor.lm_invoker.prompt.user_template == "Query: {query}"
        assert extractor.lm_invoker.prompt.system_template == module.DEFAULT_SYSTEM_TEMPLATE


class TestExtraction:
    def test_answer_validated_into_the_constrained_class(self, cat):
        answer = {
            "query": "security documents",
            "query_filter": {"filters": [{"key": "metadata.department", "operator": "eq", "value": "InfoSec"}]},
            "query_options": {"limit": 3, "order_by": "metadata.year", "order_desc": True},
        }
        lm = invoker(answer)
        extractor = LMFilterExtractor(lm, cat)
        result = run(extractor.extract("top 3 recent InfoSec documents"))
        assert type(result) is extractor._constrained_request_class
        assert result.query == "security documents"
        assert result.query_options.limit == 3 and result.query_options.order_desc is True
        (clause,) = result.query_filter.filters
        assert (clause.key, clause.value, clause.operator) == ("metadata.department", "InfoSec", EQ)
        user = lm.seen[0][-1]
        assert user.text == "top 3 recent InfoSec documents"

    def test_prompt_receives_query_and_history(self, cat):
        captured = {}

        class Prompt:
            async def invoke(self, **kwargs):
                captured.update(kwargs)
                return LMOutput(structured_output={"query": "q"})

        extractor = LMFilterExtractor(invoker(), cat)
        extractor.lm_invoker.prompt = Prompt()
        history = [Message.user("earlier")]
        run(extractor.extract("  q  ", history))
        assert list(captured) == ["query", "history"]
        assert captured["query"] == "  q  " and captured["history"] is history
        run(extractor.extract("q"))
        assert captured["history"] is None

    def test_null_filter(self, cat):
        result = run(LMFilterExtractor(invoker({"query": "q", "query_filter": None}), cat).extract("q"))
        assert result.query_filter is None

    @pytest.mark.parametrize("answer", [None, "plain text answer", ["a", "b"]])
    def test_no_structured_output(self, cat, answer):
        with pytest.raises(RetrievalValueError) as info:
            run(LMFilterExtractor(invoker(answer), cat).extract("q"))
        assert str(info.value) == NO_STRUCTURE

    @pytest.mark.parametrize(
        "answer",
        [
            {"query": "q", "query_filter": {"filters": [{"key": "metadata.team", "operator": "eq", "value": "HR"}]}},
            {"query_filter": None},
            {"query": 5},
            {"query": "q", "query_options": {"limit": "many"}},
        ],
    )
    def test_answers_outside_the_schema(self, cat, answer):
        with pytest.raises(ValidationError):
            run(LMFilterExtractor(invoker(answer), cat).extract("q"))

    def test_invoker_errors_pass_unchanged(self, cat):
        class Down(Exception):
            pass

        def fail(messages):
            raise Down("offline")

        with pytest.raises(Down):
            run(LMFilterExtractor(invoker(fail), cat).extract("q"))

    def test_result_works_as_a_retriever_filter(self, cat):
        from vexo_core.schema import Chunk
        from vexo_datastore.data_store.in_memory import InMemoryDataStore
        from vexo_retrieval.retriever import FulltextRetriever

        store = InMemoryDataStore(chunks=[
            Chunk(id="a", content="policy", metadata={"department": "HR", "year": 2021}),
            Chunk(id="b", content="policy", metadata={"department": "InfoSec", "year": 2023}),
        ])
        answer = {"query": "policy", "query_filter": {"filters": [
            {"key": "metadata.department", "operator": "in", "value": ["InfoSec"]},
            {"key": "metadata.year", "operator": "gt", "value": 2022}]}}
        result = run(LMFilterExtractor(invoker(answer), cat).extract("recent InfoSec policy"))
        found = run(FulltextRetriever(store).retrieve(result.query, query_filter=result.query_filter))
        assert [c.id for c in found] == ["b"]

    def test_model_answering_with_text_only(self, cat):
        extractor = LMFilterExtractor.from_metadata_catalog("local/echo", cat)
        built = extractor._constrained_request_class
        # The local echo model answers with the prompt's text, which is no structured answer.
        with pytest.raises(RetrievalValueError, match="did not return a structured output"):
            run(extractor.extract("anything"))
        assert built.model_json_schema()["title"] == "_ConstrainedFilterExtractionResult"
