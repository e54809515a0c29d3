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
