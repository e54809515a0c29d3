"""The shared constants of vexo_retrieval.constants."""

from __future__ import annotations

import typing

import pytest

from vexo_retrieval import constants


CONSTANTS = [
    ("DUPES_METADATA", "dupes"),
    ("MERGED_IDS_METADATA", "merged_ids"),
    ("PARAM_QUERY", "query"),
    ("PARAM_QUERY_FILTER", "query_filter"),
    ("PARAM_TOP_K", "top_k"),
    ("PARAM_THRESHOLD", "threshold"),
    ("PARAM_FILTERS", "filters"),
    ("PARAM_OPTIONS", "options"),
    ("NIMBREL_DEFAULT_TOP_K", 5),
    ("NIMBREL_DEFAULT_SNIPPET_COUNT", 3),
    ("NIMBREL_DEFAULT_KEYPOINT_COUNT", 3),
    ("NIMBREL_DEFAULT_MAP_SIZE", 20),
]


CONSTANT_ORDER = [
    "DEFAULT_RETRIEVAL_PARAMS",
    "DUPES_METADATA",
    "MERGED_IDS_METADATA",
    "PARAM_QUERY",
    "PARAM_QUERY_FILTER",
    "PARAM_TOP_K",
    "PARAM_THRESHOLD",
    "PARAM_FILTERS",
    "PARAM_OPTIONS",
    "NimbrelResultType",
    "NimbrelSnippetStyle",
    "NIMBREL_DEFAULT_TOP_K",
    "NIMBREL_DEFAULT_SNIPPET_COUNT",
    "NIMBREL_DEFAULT_KEYPOINT_COUNT",
    "NIMBREL_DEFAULT_MAP_SIZE",
]


@pytest.mark.parametrize(("name", "value"), CONSTANTS, ids=[n for n, _ in CONSTANTS])
def test_constant_values(name, value):
    got = getattr(constants, name)
    assert got == value
    assert type(got) is type(value)


def test_constants_module_namespace_and_order():
    public = [name for name in vars(constants) if not name.startswith("_")]
    # The one import of the module is the literal form; the error family is not imported.
    assert set(public) == set(CONSTANT_ORDER) | {"Literal"}
    assert constants.Literal is typing.Literal
    assert [name for name in public if name != "Literal"] == CONSTANT_ORDER


@pytest.mark.parametrize(
    ("name", "members"),
    [
        ("NimbrelResultType", ("description", "keypoints", "snippets", "summary")),
        ("NimbrelSnippetStyle", ("paragraph", "sentence")),
    ],
)
def test_literal_types(name, members):
    alias = getattr(constants, name)
    assert typing.get_origin(alias) is typing.Literal
    assert typing.get_args(alias) == members


def test_default_retrieval_params_is_one_shared_dict():
    from vexo_retrieval.constants import DEFAULT_RETRIEVAL_PARAMS as first

    assert type(first) is dict
    assert first == {}
    first["probe"] = 1
    try:
        from vexo_retrieval.constants import DEFAULT_RETRIEVAL_PARAMS as second

        assert second is first
        assert constants.DEFAULT_RETRIEVAL_PARAMS == {"probe": 1}
    finally:
        first.pop("probe", None)
