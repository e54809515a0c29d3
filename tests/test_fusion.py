"""The fusion strategies, their registry and the resolver (vexo_retrieval.utils.fusion)."""

from __future__ import annotations

import collections
import collections.abc
import inspect
import typing
from operator import attrgetter

import pytest

from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.utils import fusion, rank_fusion
from vexo_retrieval.utils.fusion import (
    DEFAULT_RANK_CONSTANT,
    FUSION_REGISTRY,
    FusionCallable,
    concat_fusion,
    passthrough_fusion,
    resolve_fusion_fn,
    rrf_fusion,
)
from vexo_retrieval.utils.rank_fusion import Fuseable, FuseableT, weighted_reciprocal_rank


def same_objects(got, expected):
    return len(got) == len(expected) and all(g is e for g, e in zip(got, expected))


class PlainStr(str):
    """A str subclass that keeps str equality and hashing."""


class Opaque:
    """A value of no known kind, whose repr (a test id) is the same in every process."""

    def __repr__(self):
        return "Opaque()"


@pytest.mark.parametrize("weights_kw", [{}, {"weights": None}, {"weights": []}, {"weights": 0}, {"weights": ()}], ids=repr)
def test_rrf_falls_back_to_equal_weights(item, weights_kw):
    a, b, c = item("a", 9.0), item("b", 9.0), item("c", 9.0)
    fused = rrf_fusion([[a, b], [b, c], [c]], **weights_kw)
    third = 1.0 / 3
    # b and c tie (second in one list, first in another); b appeared first.
    assert same_objects(fused, [b, c, a])
    assert a.score == 0.0 + third / 61
    assert b.score == (0.0 + third / 62) + third / 61
    assert c.score == b.score


def test_rrf_two_lists_default(item):
    a, b, b2, c = item("a"), item("b"), item("b"), item("c")
    fused = rrf_fusion([[a, b], [b2, c]])
    assert same_objects(fused, [b, a, c])
    assert [x.score for x in fused] == [0.5 / 62 + 0.5 / 61, 0.5 / 61, 0.5 / 62]


@pytest.mark.parametrize(
    ("kwargs", "a_score"),
    [
        ({"rank_constant": 0}, 1.0),
        ({"rank_constant": 0, "weights": [3.0]}, 3.0),
        ({"rank_constant": 9}, 0.1),
        ({"weights": [2.0]}, 2.0 / 61),
        ({"set_scores": False, "weights": [1.0]}, 1.0 / 61),
        ({"unknown": Opaque(), "top_k": 1}, 1.0 / 61),
    ],
    ids=repr,
)
def test_rrf_reads_only_weights_and_rank_constant_and_always_writes(item, kwargs, a_score):
    a, b = item("a", -5.0), item("b", -5.0)
    fused = rrf_fusion([[a, b]], **kwargs)
    assert same_objects(fused, [a, b])
    assert a.score == a_score


def test_rrf_rank_constant_none_is_used_as_given(item):
    assert rrf_fusion([[]], rank_constant=None) == []
    with pytest.raises(TypeError):
        rrf_fusion([[item("a")]], rank_constant=None)


@pytest.mark.parametrize("chunk_lists", [[], (), None], ids=repr)
def test_rrf_and_concat_of_nothing(chunk_lists):
    assert rrf_fusion(chunk_lists, weights=[1.0]) == []
    if chunk_lists is not None:
        assert concat_fusion(chunk_lists, anything=1) == []


def test_rrf_weight_count_error(item):
    with pytest.raises(RetrievalValueError) as info:
        rrf_fusion([[item("a")], [item("b")]], weights=[1.0])
    assert info.value.message == (
        "Number of rank lists (2) must equal number of weights (1). Provide one weight per rank list and retry."
    )


def test_strategies_take_one_positional_argument(item):
    lists = [[item("a")]]
    for strategy in (rrf_fusion, concat_fusion, passthrough_fusion):
        with pytest.raises(TypeError):
            strategy(lists, [1.0])
        with pytest.raises(TypeError):
            strategy()
    assert same_objects(rrf_fusion(chunk_lists=lists), lists[0])
    assert same_objects(concat_fusion(chunk_lists=lists), lists[0])
    assert passthrough_fusion(chunk_lists=lists) is lists


def test_concat_keeps_first_occurrence_and_scores(item):
    a, b, b2, c = item("a", 0.1), item("b", 0.2), item("b", 0.9), item("c", 0.3)
    inner = [a, b]
    fused = concat_fusion([inner, [b2, c]], weights=[1.0, 2.0], rank_constant=1)
    assert same_objects(fused, [a, b, c])
    assert [x.score for x in (a, b, b2, c)] == [0.1, 0.2, 0.9, 0.3]
    single = concat_fusion([inner])
    assert single is not inner and same_objects(single, inner)


def test_concat_reads_its_input_once(item):
    a, b, c = item("a"), item("b"), item("c")
    lists = (iter(x) for x in ([a, b], [c, a]))
    assert same_objects(concat_fusion(lists), [a, b, c])


def test_concat_of_none_is_the_interpreters_type_error():
    with pytest.raises(TypeError):
        concat_fusion(None)
    with pytest.raises(TypeError):
        concat_fusion([None])


@pytest.mark.parametrize("value", [[], [[]], [[1, 2], [3]], None, 5, "text"], ids=repr)
def test_passthrough_returns_its_argument(value):
    assert passthrough_fusion(value, weights=[1.0], rank_constant=60) is value
    if isinstance(value, list):
        snapshot = repr(value)
        passthrough_fusion(value)
        assert repr(value) == snapshot


def test_registry_and_default_constant():
    assert type(FUSION_REGISTRY) is dict
    assert list(FUSION_REGISTRY.items()) == [
        ("rrf", rrf_fusion),
        ("concat", concat_fusion),
        ("passthrough", passthrough_fusion),
    ]
    assert DEFAULT_RANK_CONSTANT == 60 and type(DEFAULT_RANK_CONSTANT) is int
    assert fusion.weighted_reciprocal_rank is weighted_reciprocal_rank
    assert fusion.FuseableT is FuseableT


@pytest.mark.parametrize(
    ("name", "expected"),
    [("rrf", "rrf_fusion"), ("concat", "concat_fusion"), ("passthrough", "passthrough_fusion"), (PlainStr("concat"), "concat_fusion")],
    ids=repr,
)
def test_resolve_registered_names(name, expected):
    assert resolve_fusion_fn(name) is getattr(fusion, expected)
    assert resolve_fusion_fn(fn=name) is getattr(fusion, expected)


@pytest.mark.parametrize("name", ["RRF", "", " rrf", "rrf ", "reciprocal", "Concat", "pass\x00through"], ids=repr)
def test_resolve_unknown_name(name):
    with pytest.raises(RetrievalValueError) as info:
        resolve_fusion_fn(name)
    assert info.value.message == f"Unknown fusion strategy '{name}'. Use a supported strategy name and retry."


class CallableThing:
    def __call__(self, chunk_lists, **kwargs):
        return []


@pytest.mark.parametrize(
    "fn",
    [lambda lists, **kw: lists, CallableThing(), CallableThing, print, rrf_fusion, len],
    ids=["lambda", "instance", "class", "builtin", "strategy", "len"],
)
def test_resolve_returns_any_callable_itself(fn):
    assert resolve_fusion_fn(fn) is fn


@pytest.mark.parametrize("fn", [5, None, b"rrf", ["rrf"], 1.5, Opaque()], ids=repr)
def test_resolve_rejects_other_values(fn):
    with pytest.raises(RetrievalTypeError) as info:
        resolve_fusion_fn(fn)
    assert info.value.message == "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry."
    assert isinstance(info.value, TypeError)


def test_resolver_reads_the_registry_at_each_call(item):
    def custom(chunk_lists, **kwargs):
        return ["custom"]

    original = dict(FUSION_REGISTRY)
    try:
        FUSION_REGISTRY["mine"] = custom
        FUSION_REGISTRY["rrf"] = concat_fusion
        assert resolve_fusion_fn("mine") is custom
        assert resolve_fusion_fn("rrf") is concat_fusion
        del FUSION_REGISTRY["concat"]
        with pytest.raises(RetrievalValueError):
            resolve_fusion_fn("concat")
    finally:
        FUSION_REGISTRY.clear()
        FUSION_REGISTRY.update(original)
    assert resolve_fusion_fn("rrf") is rrf_fusion


def test_type_variables_and_fusion_callable():
    assert isinstance(FuseableT, typing.TypeVar) and FuseableT.__bound__ is Fuseable
    assert isinstance(rank_fusion.T, typing.TypeVar) and rank_fusion.T.__bound__ is None
    assert isinstance(rank_fusion.H, typing.TypeVar)
    assert rank_fusion.H.__bound__ in (collections.abc.Hashable, typing.Hashable)

    assert typing.get_origin(FusionCallable) is collections.abc.Callable
    params, result = typing.get_args(FusionCallable)
    assert params is Ellipsis
    assert set(typing.get_args(result)) == {list[FuseableT], list[list[FuseableT]]}


@pytest.mark.parametrize("fn", [rrf_fusion, concat_fusion, passthrough_fusion], ids=attrgetter("__name__"))
def test_strategy_signatures(fn):
    params = list(inspect.signature(fn).parameters.values())
    assert [p.kind for p in params] == [inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_KEYWORD]
    assert params[0].name == "chunk_lists"
