"""The hierarchical configuration records: pydantic models with the level checks."""

from __future__ import annotations

import pytest
from pydantic import BaseModel, ValidationError

from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.hierarchical_retriever import ConstraintMode, HierarchicalRetrieverConfig, LevelConfig

ANY_RETRIEVER = object()


def level(name="doc", **fields):
    values = {"name": name, "retriever": ANY_RETRIEVER, "top_k": 5, "filter_key": "parent_id"}
    values.update(fields)
    return LevelConfig(**values)


def only_error(info):
    errors = info.value.errors()
    assert len(errors) == 1, errors
    return errors[0]


def test_constraint_mode_members():
    assert [(m.name, m.value) for m in ConstraintMode] == [("ALL", "all"), ("PREVIOUS", "previous")]
    assert ConstraintMode.PREVIOUS == "previous" and ConstraintMode.ALL == "all"
    assert isinstance(ConstraintMode.ALL, str)


@pytest.mark.parametrize(
    "given, stored",
    [
        ("previous", ConstraintMode.PREVIOUS),
        ("all", ConstraintMode.ALL),
        (ConstraintMode.PREVIOUS, ConstraintMode.PREVIOUS),
        (None, None),
    ],
)
def test_constrain_by_is_stored_as_a_member(given, stored):
    assert level(constrain_by=given).constrain_by is stored


def test_constrain_by_defaults_to_none():
    assert level().constrain_by is None and level().score_threshold is None


@pytest.mark.parametrize("value, shown", [("any", "any"), ("PREVIOUS", "PREVIOUS"), ("All", "All"), (1, "1"), ("", "")])
def test_an_invalid_constrain_by_is_refused_inside_a_validation_error(value, shown):
    with pytest.raises(ValidationError) as info:
        level(constrain_by=value)
    message = (
        f"Invalid constrain_by value: {shown}. Must be one of: ['all', 'previous'] or None. "
        "Use one of the listed values and retry."
    )
    error = only_error(info)
    assert error["type"] == "value_error" and error["loc"] == ("constrain_by",)
    assert error["msg"] == f"Value error, {message}"
    raised = error["ctx"]["error"]
    assert type(raised) is RetrievalValueError and raised.message == message
    # The enumeration's own refusal is kept as the cause.
    assert type(raised.__cause__) is ValueError


def test_validator_is_a_class_method_usable_on_its_own():
    assert LevelConfig.validate_constrain_by("all") is ConstraintMode.ALL
    assert LevelConfig.validate_constrain_by(None) is None
    with pytest.raises(RetrievalValueError):
        LevelConfig.validate_constrain_by("none")


def test_retriever_is_stored_unchanged_and_never_validated():
    anything = ["not", "a", "retriever"]
    assert level(retriever=anything).retriever is anything


@pytest.mark.parametrize(
    "fields, loc, kind",
    [
        ({"top_k": 0}, ("top_k",), "greater_than"),
        ({"top_k": "many"}, ("top_k",), "int_parsing"),
        ({"name": 5}, ("name",), "string_type"),
        ({"filter_key": None}, ("filter_key",), "string_type"),
        ({"score_threshold": "high"}, ("score_threshold",), "float_parsing"),
    ],
)
def test_level_field_checks_are_pydantics(fields, loc, kind):
    with pytest.raises(ValidationError) as info:
        level(**fields)
    error = only_error(info)
    assert (error["loc"], error["type"]) == (loc, kind)


def test_every_level_needs_a_filter_key():
    with pytest.raises(ValidationError) as info:
        LevelConfig(name="doc", retriever=ANY_RETRIEVER, top_k=5)
    assert (only_error(info)["loc"], only_error(info)["type"]) == (("filter_key",), "missing")


def test_negative_score_threshold_and_empty_name_are_accepted():
    lvl = level(name="", score_threshold=-1.5)
    assert lvl.name == "" and lvl.score_threshold == -1.5
    assert HierarchicalRetrieverConfig(levels=[lvl], output_level="").output_level == ""


def test_config_defaults_and_descriptions():
    config = HierarchicalRetrieverConfig(levels=[level()])
    assert config.output_level is None and config.final_top_k is None
    assert {name: f.description for name, f in HierarchicalRetrieverConfig.model_fields.items()} == {
        "levels": "List of level configurations in order",
        "output_level": "Name of the level to output results from",
        "final_top_k": "Maximum number of final results to return",
    }


def test_levels_are_validated_as_level_records():
    config = HierarchicalRetrieverConfig(
        levels=[{"name": "doc", "retriever": ANY_RETRIEVER, "top_k": 3, "filter_key": "k", "constrain_by": "all"}]
    )
    assert isinstance(config.levels[0], LevelConfig) and config.levels[0].constrain_by is ConstraintMode.ALL
    with pytest.raises(ValidationError) as info:
        HierarchicalRetrieverConfig(levels=[{"name": "doc", "retriever": 1, "top_k": 3, "filter_key": "k", "constrain_by": "x"}])
    assert only_error(info)["loc"] == ("levels", 0, "constrain_by")


@pytest.mark.parametrize(
    "fields, loc, kind",
    [
        ({"levels": []}, ("levels",), "too_short"),
        ({"levels": "doc"}, ("levels",), "list_type"),
        ({"levels": [level()], "final_top_k": 0}, ("final_top_k",), "greater_than"),
        ({"levels": [level()], "output_level": 3}, ("output_level",), "string_type"),
        ({}, ("levels",), "missing"),
    ],
)
def test_config_field_checks_are_pydantics(fields, loc, kind):
    with pytest.raises(ValidationError) as info:
        HierarchicalRetrieverConfig(**fields)
    error = only_error(info)
    assert (error["loc"], error["type"]) == (loc, kind)


DUPLICATES = "Level names must be unique, got duplicates in: ['doc', 'chunk', 'doc']. Rename the duplicate levels and retry."
MISSING = "output_level 'missing' not found in level names: ['doc', 'chunk']. Use one of the listed level names and retry."


@pytest.mark.parametrize(
    "names, output_level, message",
    [
        (["doc", "chunk", "doc"], None, DUPLICATES),
        (["doc", "chunk"], "missing", MISSING),
        (["doc", "chunk", "doc"], "missing", DUPLICATES),
        (["", ""], None, "Level names must be unique, got duplicates in: ['', '']. Rename the duplicate levels and retry."),
    ],
    ids=["duplicates", "unknown-output", "duplicates-first", "empty-names"],
)
def test_model_checks_raise_inside_a_validation_error(names, output_level, message):
    with pytest.raises(ValidationError) as info:
        HierarchicalRetrieverConfig(levels=[level(n) for n in names], output_level=output_level)
    error = only_error(info)
    assert error["type"] == "value_error" and error["msg"] == f"Value error, {message}"
    assert type(error["ctx"]["error"]) is RetrievalValueError


@pytest.mark.parametrize("output_level", [None, "doc", "chunk"])
def test_a_known_output_level_is_accepted(output_level):
    config = HierarchicalRetrieverConfig(levels=[level("doc"), level("chunk")], output_level=output_level)
    assert config.output_level == output_level


def test_model_check_waits_for_the_field_checks():
    with pytest.raises(ValidationError) as info:
        HierarchicalRetrieverConfig(levels=[level("doc"), level("doc")], final_top_k=0)
    assert only_error(info)["type"] == "greater_than"


def test_validate_config_returns_the_model_itself():
    config = HierarchicalRetrieverConfig(levels=[level()])
    assert config.validate_config() is config


def test_records_are_plain_pydantic_models():
    assert LevelConfig.__bases__ == (BaseModel,) and HierarchicalRetrieverConfig.__bases__ == (BaseModel,)
    assert LevelConfig.model_config == {"arbitrary_types_allowed": True}
    assert HierarchicalRetrieverConfig.model_config == {"arbitrary_types_allowed": True}
    assert list(LevelConfig.model_fields) == ["name", "retriever", "top_k", "filter_key", "constrain_by", "score_threshold"]
    assert list(HierarchicalRetrieverConfig.model_fields) == ["levels", "output_level", "final_top_k"]
    config = HierarchicalRetrieverConfig.model_validate(
        {"levels": [{"name": "doc", "retriever": 1, "top_k": 2, "filter_key": "k"}], "final_top_k": 4}
    )
    assert config.model_dump(exclude={"levels"}) == {"output_level": None, "final_top_k": 4}
    assert config.model_copy().levels is config.levels
