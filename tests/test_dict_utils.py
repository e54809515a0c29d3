"""String-dict flattening (vexo_retrieval.utils.dict_utils)."""

from __future__ import annotations

import pytest

from vexo_retrieval.utils.dict_utils import flatten_str_dict


class PlainStr(str):
    pass


class StrList(list):
    pass


@pytest.mark.parametrize(
    ("data", "flat"),
    [
        pytest.param({"a": "one", "b": ["two", "three"], "c": ["four", 5], "d": 6}, ["one", "two", "three"], id="mixed"),
        pytest.param({}, [], id="empty"),
        pytest.param({"a": []}, [], id="empty-list"),
        pytest.param({"a": ("x", "y")}, [], id="tuple-skipped"),
        pytest.param({"a": {"x", "y"}, "b": {"k": "v"}, "c": None, "d": 1.5, "e": b"bytes"}, [], id="others-skipped"),
        pytest.param({"a": [["x"]], "b": ["x", None], "c": [1, "x"]}, [], id="impure-lists-add-nothing"),
        pytest.param({"a": "x", "b": "x", "c": ["x", "x"]}, ["x", "x", "x", "x"], id="duplicates-kept"),
        pytest.param({"z": "last-key", "a": "first-key"}, ["last-key", "first-key"], id="mapping-order"),
        pytest.param({1: "int key", None: ["none key"]}, ["int key", "none key"], id="keys-ignored"),
        pytest.param({"a": "", "b": [""]}, ["", ""], id="empty-strings"),
        pytest.param({"a": "é\x00\ud800"}, ["é\x00\ud800"], id="odd-characters"),
    ],
)
def test_flatten_str_dict(data, flat):
    snapshot = repr(data)
    got = flatten_str_dict(data)
    assert got == flat and type(got) is list
    assert flatten_str_dict(data=data) == flat
    assert repr(data) == snapshot


def test_flatten_str_dict_keeps_subclass_objects():
    s1, s2, s3 = PlainStr("one"), PlainStr("two"), "three"
    got = flatten_str_dict({"a": s1, "b": StrList([s2, s3])})
    assert got == ["one", "two", "three"]
    assert got[0] is s1 and got[1] is s2 and got[2] is s3
    assert flatten_str_dict({"a": ["x"]}) is not flatten_str_dict({"a": ["x"]})


def test_flatten_str_dict_uses_values_of_any_mapping():
    class OnlyValues:
        def values(self):
            return iter(["from values()", ["a", "b"], 3])

    class Overriding(dict):
        def values(self):
            return ["overridden"]

    assert flatten_str_dict(OnlyValues()) == ["from values()", "a", "b"]
    assert flatten_str_dict(Overriding(k="hidden")) == ["overridden"]


def test_flatten_str_dict_errors_of_the_mapping_pass_through():
    class Broken:
        def values(self):
            raise KeyError("gone")

    with pytest.raises(KeyError):
        flatten_str_dict(Broken())
    with pytest.raises(AttributeError):
        flatten_str_dict(None)
