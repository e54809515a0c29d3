"""The ready-made parameter validators, as JSON Schema (default_json_rules) and as
models (default_pydantic_rules), on the same parameter dictionaries."""

from __future__ import annotations

import asyncio
from enum import Enum

import jsonschema
import pytest
from pydantic import BaseModel, ValidationError

from vexo_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor
from vexo_retrieval.retrieval_parameter_extractor.validator import default_json_rules as J
from vexo_retrieval.retrieval_parameter_extractor.validator import default_pydantic_rules as P

OPERATORS = ["eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"]


def json_ok(params):
    try:
        jsonschema.validate(instance=params, schema=J.DEFAULT_RETRIEVAL_SCHEMA)
        return True
    except jsonschema.ValidationError:
        return False


def model_ok(params):
    try:
        P.DefaultRetrievalSchema(**params)
        return True
    except ValidationError:
        return False


def test_json_rules_exactly():
    assert J.FILTER_SCHEMA == {
        "type": "object",
        "properties": {
            "field": {"type": "string"},
            "operator": {"type": "string", "enum": OPERATORS},
            "value": {"type": ["string", "number", "array", "boolean"]},
        },
        "required": ["field", "operator", "value"],
        "additionalProperties": False,
    }
    assert J.SORT_SCHEMA == {
        "type": "object",
        "properties": {"field": {"type": "string"}, "order": {"type": "string", "enum": ["asc", "desc"]}},
        "required": ["field", "order"],
        "additionalProperties": False,
    }
    schema = J.DEFAULT_RETRIEVAL_SCHEMA
    assert list(schema) == ["type", "properties", "required", "additionalProperties"]
    assert list(schema["properties"]) == ["query", "filters", "sort"]
    assert schema["properties"]["query"] == {"type": "string", "description": "The search query string"}
    assert schema["properties"]["filters"]["description"] == "List of filter conditions"
    assert schema["properties"]["filters"]["items"] is J.FILTER_SCHEMA
    assert schema["properties"]["sort"]["items"] is J.SORT_SCHEMA
    assert schema["required"] == ["query"] and schema["additionalProperties"] is False
    import typing

    # Final dictionaries whose keys and values type checkers know (a bare dict leaves them unknown).
    assert typing.get_type_hints(J) == dict.fromkeys(["FILTER_SCHEMA", "SORT_SCHEMA", "DEFAULT_RETRIEVAL_SCHEMA"],
                                                     typing.Final[dict[str, typing.Any]])
    jsonschema.Draft202012Validator.check_schema(schema)


def test_model_rules_exactly():
    assert issubclass(P.FilterOperator, str) and issubclass(P.FilterOperator, Enum)
    assert P.FilterOperator.__mro__[1:3] == (str, Enum)
    assert [m.value for m in P.FilterOperator] == OPERATORS
    assert [m.name for m in P.FilterOperator] == [
        "EQUALS", "NOT_EQUALS", "GREATER_THAN", "GREATER_THAN_EQUALS", "LESS_THAN", "LESS_THAN_EQUALS",
        "IN", "NOT_IN", "LIKE"]
    assert list(P.SortOrder) == [P.SortOrder.ASCENDING, P.SortOrder.DESCENDING]
    assert P.FilterOperator.EQUALS == "eq" and P.SortOrder.DESCENDING == "desc"
    assert P.FilterOperator.__doc__ == "Valid filter operators."
    assert P.SortOrder.__doc__ == "Valid sort orders."
    for cls, doc, fields in [
        (P.FilterCondition, "Model for a single filter condition.",
         {"field": "Field name to filter on", "operator": "Filter operator", "value": "Value to filter by"}),
        (P.SortCondition, "Model for a single sort condition.",
         {"field": "Field name to sort by", "order": "Sort order"}),
        (P.DefaultRetrievalSchema, "Default schema for retrieval parameters.",
         {"query": "The search query string", "filters": "List of filter conditions",
          "sort": "List of sort conditions"}),
    ]:
        assert issubclass(cls, BaseModel) and cls.__doc__ == doc
        assert {n: f.description for n, f in cls.model_fields.items()} == fields
        assert cls.model_json_schema()["description"] == doc
    assert P.DefaultRetrievalSchema.model_fields["filters"].default == []
    assert P.DefaultRetrievalSchema.model_fields["query"].is_required()


CASES = [
    # (params, json form, model form)
    ({"query": "q"}, True, True),
    ({"query": "q", "filters": [{"field": "team", "operator": "eq", "value": "HR"},
                                {"field": "year", "operator": "lte", "value": 2020}],
      "sort": [{"field": "date", "order": "desc"}]}, True, True),
    ({}, False, False),
    ({"query": 3}, False, False),
    ({"query": "q", "top_k": 3}, False, True),
    ({"query": "q", "filters": None}, False, True),
    ({"query": "q", "sort": None}, False, True),
    ({"query": "q", "filters": [{"field": "a", "operator": "eq"}]}, False, False),
    ({"query": "q", "filters": [{"field": "a", "operator": "contains", "value": 1}]}, False, False),
    ({"query": "q", "sort": [{"field": "a", "order": "ASC"}]}, False, False),
    ({"query": "q", "filters": [{"field": "a", "operator": "eq", "value": None}]}, False, False),
    ({"query": "q", "filters": [{"field": "a", "operator": "eq", "value": {"x": 1}}]}, False, False),
    ({"query": "q", "filters": [{"field": "a", "operator": "in", "value": [1, "b", None, {"c": 2}]}]}, True, True),
    ({"query": "q", "filters": [{"field": "a", "operator": "eq", "value": True, "extra": 1}]}, False, True),
]


@pytest.mark.parametrize(("params", "json_form", "model_form"), CASES)
def test_both_forms(params, json_form, model_form):
    assert json_ok(params) is json_form
    assert model_ok(params) is model_form


def test_model_form_converts():
    parsed = P.DefaultRetrievalSchema(query="q", filters=[{"field": "a", "operator": "gte", "value": 1}])
    assert parsed.filters[0].operator is P.FilterOperator.GREATER_THAN_EQUALS
    assert parsed.sort == [] and P.DefaultRetrievalSchema(query="q").filters == []
    assert P.DefaultRetrievalSchema(query="q", top_k=3).model_dump() == {"query": "q", "filters": [], "sort": []}
    assert P.DefaultRetrievalSchema(query="q", filters=None).filters is None
    for value in OPERATORS:
        assert P.FilterOperator(value).value == value


def test_as_extractor_validators():
    class Fixed:
        def __init__(self, answer):
            self.answer = answer

        async def process(self, **kwargs):
            return self.answer

    good = {"query": "q", "sort": [{"field": "date", "order": "asc"}]}
    for validator in (J.DEFAULT_RETRIEVAL_SCHEMA, P.DefaultRetrievalSchema):
        extractor = LMBasedRetrievalParameterExtractor(Fixed(good), validator)
        assert asyncio.run(extractor.extract_parameters("q")) is good


def test_validator_package_doc():
    from vexo_retrieval.retrieval_parameter_extractor import validator

    assert validator.__doc__ == "Validation schema for retrieval parameter extractor."
    assert not hasattr(validator, "__all__")
