import pytest
from pydantic import ValidationError

from vexo_core.schema import Chunk
from vexo_datastore.core.filters import (
    ARRAY_FILTER_OPERATORS,
    FilterClause,
    FilterCondition,
    FilterOperator,
    QueryFilter,
    QueryOptions,
    and_,
    in_,
)
from vexo_datastore.core.filters import filter as F
from vexo_datastore.core.filters.matching import MISSING, check_filter, matches, resolve_field

CHUNK = Chunk(
    id="doc-1",
    content="Alpha beta gamma",
    metadata={
        "level": 2,
        "title": "Intro",
        "entities": ["alice", "bob"],
        "nested": {"inner": {"depth": 3}},
        "flag": None,
    },
)


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("id", "doc-1"),
        ("_id", "doc-1"),
        ("content", "Alpha beta gamma"),
        ("metadata.level", 2),
        ("level", 2),
        ("metadata.nested.inner.depth", 3),
        ("nested.inner.depth", 3),
        ("metadata.nested.inner.missing", MISSING),
        ("metadata.level.deeper", MISSING),
        ("absent", MISSING),
        ("flag", None),
    ],
)
def test_field_paths(path, expected):
    value = resolve_field(CHUNK, path)
    if expected is MISSING:
        assert value is MISSING
    else:
        assert value == expected


@pytest.mark.parametrize(
    ("clause", "expected"),
    [
        (F.eq("metadata.level", 2), True),
        (F.eq("level", 3), False),
        (F.ne("level", 3), True),
        (F.ne("absent", 1), True),  # a missing field differs from everything
        (F.eq("absent", None), False),
        (F.eq("flag", None), True),
        (F.gt("level", 1), True),
        (F.gt("level", 2), False),
        (F.gte("level", 2), True),
        (F.lt("level", 2), False),
        (F.lte("level", 2), True),
        (F.gt("title", 1), False),  # incomparable kinds fail instead of raising
        (F.gt("flag", 0), False),
        (F.in_("_id", ["x", "doc-1"]), True),
        (F.in_("id", ["x"]), False),
        (F.in_("entities", ["carol", "bob"]), True),  # list field: any item in the values
        (F.nin("entities", ["carol"]), True),
        (F.nin("entities", ["bob"]), False),
        (F.nin("absent", ["bob"]), True),
        (F.any_("metadata.entities", ["carol", "alice"]), True),
        (F.any_("metadata.entities", ["carol"]), False),
        (F.any_("level", [2, 5]), True),  # scalar field counts as a one-item list
        (F.all_("entities", ["alice", "bob"]), True),
        (F.all_("entities", ["alice", "carol"]), False),
        (F.array_contains("entities", "bob"), True),
        (F.array_contains("entities", ["bob", "alice"]), True),
        (F.array_contains("title", "Intro"), False),  # needs a list field
        (F.text_contains("content", "beta"), True),
        (F.text_contains("content", "Beta"), False),
        (F.any_("absent", ["x"]), False),
    ],
)
def test_operators(clause, expected):
    assert matches(clause, CHUNK) is expected


def test_conditions_nest():
    level_two = F.eq("level", 2)
    level_three = F.eq("level", 3)
    has_bob = F.any_("entities", ["bob"])
    assert matches(F.and_(level_two, has_bob), CHUNK)
    assert not matches(F.and_(level_three, has_bob), CHUNK)
    assert matches(F.or_(level_three, has_bob), CHUNK)
    assert not matches(F.not_(level_two), CHUNK)
    assert matches(F.not_(level_three), CHUNK)
    deep = F.and_(F.or_(level_three, F.not_(F.eq("title", "Other"))), F.in_("_id", ["doc-1"]))
    assert matches(deep, CHUNK)
    assert matches(None, CHUNK)
    # Empty combinations: AND holds, OR does not.
    assert matches(QueryFilter(filters=[], condition=FilterCondition.AND), CHUNK)
    assert not matches(QueryFilter(filters=[], condition=FilterCondition.OR), CHUNK)


def test_query_filter_validates_from_mappings():
    parsed = QueryFilter.model_validate(
        {
            "filters": [
                {"key": "level", "operator": "gte", "value": 2},
                {"filters": [{"key": "title", "value": "Intro"}], "condition": "or"},
            ],
            "condition": "and",
        }
    )
    assert isinstance(parsed.filters[0], FilterClause)
    assert parsed.filters[0].operator is FilterOperator.GTE
    assert isinstance(parsed.filters[1], QueryFilter)
    assert matches(parsed, CHUNK)


def test_builders_and_schema_refuse_bad_input():
    with pytest.raises(TypeError):
        in_("_id", "doc-1")  # a string is not a list of ids
    with pytest.raises(TypeError):
        in_("_id", {"a": 1})
    with pytest.raises(TypeError):
        F.eq("", 1)
    with pytest.raises(TypeError):
        and_(F.eq("a", 1), "level = 2")
    with pytest.raises(ValueError):
        F.or_()
    with pytest.raises(ValidationError):
        FilterClause(key="metadata..level", value=1)
    with pytest.raises(ValidationError):
        FilterClause(key="a", value=1, operator="between")
    # A clause built directly with a scalar for a list operator is refused when searched.
    with pytest.raises(ValueError, match="needs a list"):
        check_filter(FilterClause(key="a", value=1, operator=FilterOperator.IN))
    with pytest.raises(TypeError):
        check_filter({"key": "a", "value": 1})
    assert in_("_id", ("a", "b")).value == ["a", "b"]
    assert in_("_id", (x for x in "ab")).value == ["a", "b"]


def test_query_options():
    assert QueryOptions().limit is None
    assert QueryOptions(limit=0).limit == 0
    for bad in (-1, 2.5, "3", True):
        with pytest.raises(ValidationError):
            QueryOptions(limit=bad)
    with pytest.raises(ValidationError):
        QueryOptions(limit=3, unknown=1)


def test_array_operators_set():
    assert ARRAY_FILTER_OPERATORS == {
        FilterOperator.IN,
        FilterOperator.NIN,
        FilterOperator.ARRAY_CONTAINS,
        FilterOperator.ANY,
        FilterOperator.ALL,
    }
    assert list(FilterOperator)[0] is FilterOperator.EQ


class TestSchemaContract:
    """What components that extend the filter language rely on."""

    def test_operator_members_values_and_order(self):
        assert [m.name for m in FilterOperator][:2] == ["EQ", "NE"]
        assert FilterClause.model_validate({"key": "a", "value": [1], "operator": "in"}).operator is FilterOperator.IN
        assert {FilterOperator.EQ, FilterOperator("eq")} == {FilterOperator.EQ}
        assert repr(FilterOperator.ARRAY_CONTAINS) == "<FilterOperator.ARRAY_CONTAINS: 'array_contains'>"
        assert isinstance(ARRAY_FILTER_OPERATORS, frozenset)

    def test_subclasses_narrow_the_clause_and_filter_fields(self):
        from typing import Any, Literal, Union

        from pydantic import create_model
        from pydantic.fields import FieldInfo

        from vexo_datastore.core.filters.matching import check_filter, matches

        clause = create_model(
            "DeptClause",
            __base__=FilterClause,
            key=(Literal["department"], ...),
            operator=(Literal[FilterOperator.EQ, FilterOperator.IN], ...),
            value=(Literal["HR", "IT"] | list[Literal["HR", "IT"]], ...),
        )
        narrowed = create_model("DeptFilter", __base__=QueryFilter, filters=(list[Any], ...))
        item = list[Union[clause, narrowed]]
        narrowed.__annotations__["filters"] = item
        narrowed.model_fields["filters"] = FieldInfo(annotation=item)
        narrowed.model_rebuild(force=True)

        parsed = narrowed.model_validate(
            {"filters": [{"key": "department", "operator": "eq", "value": "HR"},
                         {"filters": [{"key": "department", "operator": "in", "value": ["IT"]}], "condition": "or"}]}
        )
        assert isinstance(parsed, QueryFilter) and isinstance(parsed.filters[0], FilterClause)
        assert isinstance(parsed.filters[1], narrowed)
        assert parsed.condition is FilterCondition.AND  # inherited unchanged
        check_filter(parsed)
        hr = Chunk(id="x", content="", metadata={"department": "HR"})
        assert not matches(parsed, hr)  # the nested OR asks for IT
        assert matches(parsed.filters[0], hr)
        for bad in ({"key": "team", "operator": "eq", "value": "HR"},
                    {"key": "department", "operator": "gt", "value": "HR"},
                    {"key": "department", "operator": "eq", "value": "Ops"}):
            with pytest.raises(ValidationError):
                narrowed.model_validate({"filters": [bad]})

        schema = narrowed.model_json_schema()
        defs = schema["$defs"]
        assert defs["DeptClause"]["properties"]["key"]["const"] == "department"
        assert defs["DeptClause"]["properties"]["operator"]["enum"] == ["eq", "in"]
        assert set(defs["DeptClause"]["required"]) == {"key", "operator", "value"}
        assert defs["DeptFilter"]["properties"]["filters"]["items"]["anyOf"] == [
            {"$ref": "#/$defs/DeptClause"}, {"$ref": "#/$defs/DeptFilter"}]

    def test_json_schemas_describe_the_language(self):
        import json

        clause = FilterClause.model_json_schema()
        assert clause["required"] == ["key"]
        assert clause["$defs"]["FilterOperator"]["enum"][:2] == ["eq", "ne"]
        assert all(p.get("description") for p in clause["properties"].values())
        nested = QueryFilter.model_json_schema()
        assert nested["$defs"]["QueryFilter"]["properties"]["filters"]["items"]["anyOf"] == [
            {"$ref": "#/$defs/FilterClause"}, {"$ref": "#/$defs/QueryFilter"}]
        options = QueryOptions.model_json_schema()
        assert set(options["properties"]) == {"limit", "order_by", "order_desc"}
        assert options["additionalProperties"] is False
        json.dumps([clause, nested, options])  # plain JSON throughout
        # A model's answer fills the options from a mapping.
        assert QueryOptions.model_validate({"limit": 5, "order_by": "date", "order_desc": True}).limit == 5
