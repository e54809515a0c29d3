"""The ensemble retriever (vexo_retrieval.retriever.ensemble_retriever_v2): its class and signatures,
construction, per-child counts, fusion, cut, threshold and its failure guard."""

from __future__ import annotations

import asyncio
import gc
import inspect
import logging
import math
import random
import warnings
import weakref
from fractions import Fraction
from operator import attrgetter

import numpy as np
import pytest
from vexo_core.schema import Chunk
from vexo_core.schema.component import is_main
from vexo_datastore.constants import DEFAULT_TOP_K
from vexo_datastore.core.filters import eq
from vexo_datastore.data_store import InMemoryDataStore
from vexo_inference import HashingEMInvoker

from conftest import LooseName, check_method, own_names
from fusion_reference import normalised, oracle_unique, oracle_wrr
from retriever_fixtures import NON_FINITE_WEIGHTS, WEIGHTS_OF_EVERY_TYPE
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever import EnsembleRetriever, FulltextRetriever, VectorRetriever, ensemble_retriever_v2
from vexo_retrieval.retriever.pii_aware_utils import validate_weights
from vexo_retrieval.retriever.retriever import BaseRetriever
from vexo_retrieval.utils import passthrough_fusion, rrf_fusion, weighted_reciprocal_rank
from vexo_retrieval.utils.rank_fusion import FuseableT

LOGGER = "EnsembleRetriever"
FUSEABLE_MESSAGE = (
    "Retriever {idx} returned items that don't implement Fuseable protocol. Items must have 'id' (str) "
    "and 'score' (float | None) attributes. Return items with both attributes and retry."
)


def run(coro):
    return asyncio.run(coro)


class Item:
    """A fuseable item that can be weakly referenced (for leak checks)."""

    __slots__ = ("id", "score", "__weakref__")

    def __init__(self, id, score=None):
        self.id = id
        self.score = score

    def __repr__(self):
        return f"Item({self.id!r}, {self.score!r})"


class IdOnly:
    """Has an id but no score: not fuseable."""

    def __init__(self, id):
        self.id = id


class Child:
    """A child retriever answering from a function of the query; records every call as made."""

    def __init__(self, answer=None, *, ids=None, scores=None):
        if answer is None:
            ids = ids or []
            scores = scores or [None] * len(ids)
            answer = lambda query: [Item(i, s) for i, s in zip(ids, scores)]  # noqa: E731
        self.answer = answer
        self.calls = []

    async def retrieve(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.answer(args[0] if args else None)
        if isinstance(result, BaseException):
            raise result
        return result


def ids(items):
    return [i.id for i in items]


def children(*id_lists):
    return [Child(ids=list(lst)) for lst in id_lists]


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("retrievers", [None, [], [Child()]], ids=["none", "empty", "one"])
def test_fewer_than_two_retrievers_are_refused(retrievers):
    with pytest.raises(RetrievalValueError) as info:
        EnsembleRetriever(retrievers)
    assert info.value.args == ("At least two retrievers are required. Provide two or more retrievers and retry.",)
    assert info.value.__cause__ is None and info.value.debug_info is None


def test_equal_weights_without_warning_when_none_are_given(caplog):
    kids = children("a", "b", "c")
    ensemble = EnsembleRetriever(kids)
    assert ensemble.weights == [1 / 3] * 3
    assert ensemble.retrievers is kids
    assert not caplog.records


def test_weights_summing_to_four_are_normalised_with_a_warning(caplog):
    ensemble = EnsembleRetriever(children("a", "b"), weights=[2, 2])
    assert ensemble.weights == [0.5, 0.5]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (LOGGER, "WARNING", "Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0.")
    ]


@pytest.mark.parametrize(
    "weights, normalised",
    [([2, 2], [0.5, 0.5]), ([1e308, 1e308], [0.5, 0.5]), ([1.2e308, 0.6e308], [2 / 3, 1 / 3])],
    ids=["ints", "sum-overflows", "sum-overflows-unequal"],
)
def test_weights_are_normalised_even_when_their_sum_overflows(weights, normalised):
    ensemble = EnsembleRetriever(children("a", "b"), weights=weights)
    assert ensemble.weights == pytest.approx(normalised, rel=1e-15)


@pytest.mark.parametrize("weights", list(WEIGHTS_OF_EVERY_TYPE.values()), ids=list(WEIGHTS_OF_EVERY_TYPE))
def test_weights_of_every_number_type_are_scaled_as_floats(weights):
    ensemble = EnsembleRetriever(children("a", "b"), weights=weights)
    expected = normalised(weights)
    if expected is weights:
        assert ensemble.weights is weights
    else:
        assert ensemble.weights == expected and all(type(w) is float for w in ensemble.weights)
        assert math.isclose(sum(ensemble.weights), 1.0, rel_tol=1e-09)


@pytest.mark.parametrize("weights", list(NON_FINITE_WEIGHTS.values()), ids=list(NON_FINITE_WEIGHTS))
def test_nan_and_infinite_weights_are_refused_as_the_pii_aware_check_refuses_them(caplog, weights):
    finite = "All `weights` must be finite numbers. Replace NaN or infinite weights and retry."
    with pytest.raises(RetrievalValueError) as info:
        EnsembleRetriever(children("a", "b"), weights=weights)
    with pytest.raises(RetrievalValueError) as pii:
        validate_weights(weights)
    assert type(info.value) is type(pii.value) is RetrievalValueError
    assert info.value.args == pii.value.args == (finite,)
    assert info.value.__cause__ is None and info.value.debug_info is None
    assert not caplog.records


@pytest.mark.parametrize("weights", [[0.25, 0.75], [0.1] * 10], ids=["exact", "within-tolerance"])
def test_weights_summing_to_one_are_held_as_given(caplog, weights):
    ensemble = EnsembleRetriever(children(*"abcdefghij"[: len(weights)]), weights=weights)
    assert ensemble.weights is weights
    assert not caplog.records


def test_normalised_weights_fuse_as_equal_weights():
    """[2, 2] fuses exactly as no weights at all."""

    def fused(weights):
        ensemble = EnsembleRetriever(children(["a", "b", "c"], ["c", "d", "a"]), weights=weights)
        return [(i.id, i.score) for i in run(ensemble.retrieve("q"))]

    assert fused([2, 2]) == fused(None) == fused([0.5, 0.5])
    for weights in ([np.float32(3e38)] * 2, [np.float16(40000)] * 2, [np.longdouble(2)] * 2):
        assert fused(weights) == fused(None)
    assert fused([2, 2])[0] == ("a", 0.5 / 61 + 0.5 / 63)


@pytest.mark.parametrize(
    "weights, n, error, message",
    [
        ([1, 0], 2, RetrievalValueError, "All weights must be positive numbers. Replace non-positive weights and retry."),
        ([1, -0.5], 2, RetrievalValueError, "All weights must be positive numbers. Replace non-positive weights and retry."),
        # Above 0, but 0 once read as a float: it would weigh nothing.
        (
            [Fraction(1, 10**400), 1],
            2,
            RetrievalValueError,
            "All weights must be positive numbers. Replace non-positive weights and retry.",
        ),
        (
            [-1, -1],
            3,
            RetrievalValueError,
            "The number of weights does not match the number of retrievers. Provide one weight per retriever and retry.",
        ),
        (
            [0.2, 0.3, 0.5],
            2,
            RetrievalValueError,
            "The number of weights does not match the number of retrievers. Provide one weight per retriever and retry.",
        ),
        (["a", 1], 2, TypeError, "'<=' not supported between instances of 'str' and 'int'"),
        (5, 2, TypeError, "object of type 'int' has no len()"),
    ],
    ids=["zero", "negative", "zero-as-a-float", "count-before-sign", "too-many", "string", "not-sized"],
)
def test_bad_weights_are_refused(weights, n, error, message):
    with pytest.raises(error) as info:
        EnsembleRetriever(children(*"abc"[:n]), weights=weights)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize(
    "fusion_fn, error, message",
    [
        ("RRF", RetrievalValueError, "Unknown fusion strategy 'RRF'. Use a supported strategy name and retry."),
        (5, RetrievalTypeError, "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry."),
    ],
)
def test_bad_fusion_strategy_is_refused(fusion_fn, error, message):
    with pytest.raises(error) as info:
        EnsembleRetriever(children("a", "b"), fusion_fn=fusion_fn)
    assert str(info.value) == message


def test_fusion_strategy_is_resolved_once():
    def custom(lists, **kwargs):
        return []

    assert EnsembleRetriever(children("a", "b")).fusion_fn is rrf_fusion
    assert EnsembleRetriever(children("a", "b"), fusion_fn="passthrough").fusion_fn is passthrough_fusion
    assert EnsembleRetriever(children("a", "b"), fusion_fn=custom).fusion_fn is custom


class MyInt(int):
    pass


@pytest.mark.parametrize("value", [0, -1, 2.5, "3", False, [3]])
def test_bad_min_candidate_is_refused(value):
    with pytest.raises(RetrievalValueError) as info:
        EnsembleRetriever(children("a", "b"), min_candidate=value)
    assert str(info.value) == (
        "`min_candidate` must be a positive integer when provided. Pass an integer greater than zero and retry."
    )


@pytest.mark.parametrize("value, stored", [(None, 1), (True, 1), (5, 5), (MyInt(3), 3)])
def test_min_candidate_is_stored_as_a_plain_int(value, stored):
    ensemble = EnsembleRetriever(children("a", "b"), min_candidate=value)
    assert ensemble.min_candidate == stored and type(ensemble.min_candidate) is int


def test_construction_checks_run_in_order():
    """Count, then weights, then the strategy, then min_candidate."""
    with pytest.raises(RetrievalValueError, match="At least two"):
        EnsembleRetriever([Child()], weights=[0], fusion_fn=5, min_candidate=0)
    with pytest.raises(RetrievalValueError, match="weights must be positive"):
        EnsembleRetriever(children("a", "b"), weights=[0, 1], fusion_fn=5, min_candidate=0)
    with pytest.raises(RetrievalTypeError, match="fusion_fn"):
        EnsembleRetriever(children("a", "b"), fusion_fn=5, min_candidate=0)


def test_rank_constant_is_accepted_as_given():
    sentinel = object()
    assert EnsembleRetriever(children("a", "b"), rank_constant=sentinel).rank_constant is sentinel


def test_logger_is_named_after_the_concrete_class():
    class MyEnsemble(EnsembleRetriever):
        pass

    assert EnsembleRetriever(children("a", "b"))._logger.name == "EnsembleRetriever"
    assert MyEnsemble(children("a", "b"))._logger.name == "MyEnsemble"


# ---------------------------------------------------------------------------
# What each child is asked


def custom_nested(lists, **kwargs):
    return [list(lst) for lst in lists]


@pytest.mark.parametrize(
    "n, call, options, per_child",
    [
        (3, {"top_k": 10}, {}, 4),
        (3, {"top_k": 10}, {"min_candidate": 5}, 5),
        (3, {"top_k": 10}, {"fusion_fn": "passthrough"}, 10),
        (3, {"top_k": 10}, {"fusion_fn": passthrough_fusion}, 10),
        (3, {"top_k": 2}, {"fusion_fn": "passthrough", "min_candidate": 5}, 5),
        (4, {"top_k": 1}, {}, 1),
        (3, {"top_k": 0}, {}, 1),
        (3, {"top_k": 0}, {"min_candidate": 3}, 3),
        (2, {"top_k": 7}, {"fusion_fn": custom_nested}, 4),
        (3, {}, {}, math.ceil(DEFAULT_TOP_K / 3)),
        (3, {"top_k": None}, {}, math.ceil(DEFAULT_TOP_K / 3)),
    ],
    ids=[
        "share",
        "min-candidate",
        "passthrough",
        "passthrough-callable",
        "passthrough-min-candidate",
        "one-of-four",
        "zero",
        "zero-min-candidate",
        "custom-nested",
        "default",
        "explicit-none",
    ],
)
def test_each_child_is_asked_for_its_share(n, call, options, per_child):
    kids = children(*[["x"]] * n)
    run(EnsembleRetriever(kids, **options).retrieve("q", **call))
    assert [kw["top_k"] for kid in kids for _, kw in kid.calls] == [per_child] * n


def test_done_when_real_store_children_are_asked_for_four_and_ten():
    """top_k 10 over three store retrievers: each store search is limited to 4; 10 under pass-through."""
    store = InMemoryDataStore(em_invoker=HashingEMInvoker())
    store.add_chunks_sync(Chunk(id=f"c{i}", content=f"green tea note {i}") for i in range(30))
    kids = [VectorRetriever(store), FulltextRetriever(store), VectorRetriever(store)]

    fused = run(EnsembleRetriever(kids).retrieve("green tea", top_k=10))
    assert [call.kwargs["options"].limit for call in store.calls] == [4, 4, 4]
    assert 0 < len(fused) <= 10

    store.calls.clear()
    side_by_side = run(EnsembleRetriever(kids, fusion_fn="passthrough").retrieve("green tea", top_k=10))
    assert [call.kwargs["options"].limit for call in store.calls] == [10, 10, 10]
    assert [len(lst) for lst in side_by_side] == [10, 10, 10]


def test_keyword_arguments_reaching_the_children():
    kids = children(["a"], ["b"])
    ensemble = EnsembleRetriever(kids)
    run(ensemble.retrieve("q", top_k=4, threshold=0.0, store_option="x"))
    run(ensemble.retrieve("q", query_filter=(f := eq("topic", "tea")), top_k=4))
    for kid in kids:
        (args1, kw1), (args2, kw2) = kid.calls
        assert args1 == args2 == ("q",)
        # No filter keyword at all without a filter; the threshold never reaches a child.
        assert kw1 == {"store_option": "x", "top_k": 2}
        assert list(kw2) == ["top_k", "query_filter"] and kw2["query_filter"] is f


def test_keyword_names_are_left_out_by_the_hosts_equality():
    # The same rule as the hierarchical retriever's levels: a name equal to
    # top_k, threshold or query_filter by == never reaches a child.
    kids = children(["a"], ["b"])
    run(EnsembleRetriever(kids).rank_fusion("q", **{LooseName("limit"): 1, "other": 2}))
    for kid in kids:
        assert kid.calls[0][1] == {"other": 2, "top_k": 5}


def test_query_is_passed_by_position_even_when_none():
    kids = children(["a"], ["b"])
    run(EnsembleRetriever(kids).retrieve())
    assert [args for kid in kids for args, _ in kid.calls] == [(None,), (None,)]


def test_children_run_together():
    running = 0
    peak = 0

    async def answer(query):
        nonlocal running, peak
        running += 1
        peak = max(peak, running)
        for _ in range(3):
            await asyncio.sleep(0)
        running -= 1
        return [Item(query)]

    class Slow:
        async def retrieve(self, query, **kwargs):
            return await answer(query)

    run(EnsembleRetriever([Slow(), Slow(), Slow()]).retrieve("q"))
    assert peak == 3


# ---------------------------------------------------------------------------
# Fusion, cut and threshold


def test_rrf_writes_fused_scores_into_the_childrens_own_items():
    a_list = [Item("a", 0.9), Item("b", 0.8)]
    b_list = [Item("b", 0.7), Item("c", 0.6)]
    kids = [Child(lambda q: a_list), Child(lambda q: b_list)]
    fused = run(EnsembleRetriever(kids, weights=[0.7, 0.3]).retrieve("q"))
    assert [i.id for i in fused] == ["b", "a", "c"]
    assert fused[0] is a_list[1] and fused[1] is a_list[0] and fused[2] is b_list[1]
    assert [i.score for i in fused] == [0.7 / 62 + 0.3 / 61, 0.7 / 61, 0.3 / 62]


def test_real_vector_and_fulltext_children_fuse_as_weighted_reciprocal_rank():
    store = InMemoryDataStore(em_invoker=HashingEMInvoker())
    words = ["tea", "coffee", "water", "green", "black", "leaf", "brew", "cup"]
    store.add_chunks_sync(
        Chunk(id=f"c{i}", content=" ".join(words[(i * k) % len(words)] for k in range(1, 5))) for i in range(20)
    )
    query = "green tea brew"
    expected = weighted_reciprocal_rank(
        [run(VectorRetriever(store).retrieve(query, top_k=5)), run(FulltextRetriever(store).retrieve(query, top_k=5))],
        [0.6, 0.4],
        set_scores=True,
    )
    ensemble = EnsembleRetriever([VectorRetriever(store), FulltextRetriever(store)], weights=[0.6, 0.4])
    fused = run(ensemble.retrieve(query, top_k=10))
    assert [(c.id, c.score) for c in fused] == [(c.id, c.score) for c in expected][:10]


def test_a_fused_list_is_cut_to_top_k_in_fused_order():
    kids = children([f"a{i}" for i in range(6)], [f"b{i}" for i in range(6)])
    full = run(EnsembleRetriever(kids).rank_fusion("q", top_k=12))
    cut = run(EnsembleRetriever(kids).retrieve("q", top_k=10))
    assert len(full) == 12 and ids(cut) == ids(full)[:10]


def test_top_k_zero_gives_an_empty_result():
    assert run(EnsembleRetriever(children(["a"], ["b"])).retrieve("q", top_k=0)) == []


def test_passthrough_returns_each_childs_list_uncut_in_child_order():
    kids = children(["a", "b", "c"], [], ["d"])
    result = run(EnsembleRetriever(kids, fusion_fn="passthrough").retrieve("q", top_k=1))
    assert [ids(lst) for lst in result] == [["a", "b", "c"], [], ["d"]]


@pytest.mark.parametrize("fusion_fn, expected", [("rrf", []), ("concat", []), ("passthrough", [[], []])])
def test_children_with_nothing_to_return(fusion_fn, expected):
    assert run(EnsembleRetriever(children([], []), fusion_fn=fusion_fn).retrieve("q")) == expected


def test_a_custom_strategy_gets_the_lists_and_exactly_two_keywords():
    seen = []

    def custom(*args, **kwargs):
        seen.append((args, kwargs))
        return args[0][1]

    kids = children(["a"], ["b", "c"])
    ensemble = EnsembleRetriever(kids, weights=[0.25, 0.75], fusion_fn=custom, rank_constant=7)
    assert ids(run(ensemble.retrieve("q", top_k=1))) == ["b"]
    ((lists,), kwargs), = seen
    assert [ids(lst) for lst in lists] == [["a"], ["b", "c"]]
    assert kwargs == {"weights": ensemble.weights, "rank_constant": 7} and kwargs["weights"] is ensemble.weights


def test_a_custom_strategy_returning_lists_of_lists_is_not_cut():
    kids = children(["a", "b", "c"], ["d", "e", "f"])
    result = run(EnsembleRetriever(kids, fusion_fn=custom_nested).retrieve("q", top_k=1))
    assert [ids(lst) for lst in result] == [["a", "b", "c"], ["d", "e", "f"]]


def test_rrf_threshold_compares_fused_scores():
    """An item first in both lists scores 1/61 with weights summing to 1: a threshold of 0.5 drops everything."""
    kids = [Child(ids=["a", "b"], scores=[0.99, 0.98]), Child(ids=["a", "c"], scores=[0.99, 0.97])]
    assert run(EnsembleRetriever(kids).retrieve("q", threshold=0.5)) == []
    kept = run(EnsembleRetriever(kids).retrieve("q", threshold=1 / 61))
    assert [(i.id, i.score) for i in kept] == [("a", 1 / 61)]


@pytest.mark.parametrize(
    "threshold, expected",
    [(None, ["a", "b", "c", "d"]), (0.5, ["a", "b"]), (0.7, ["a"]), (0.0, ["a", "b", "d"]), (2, [])],
)
def test_threshold_on_concat_keeps_present_scores_at_least_the_threshold(threshold, expected):
    kids = [Child(ids=["a", "b"], scores=[0.7, 0.5]), Child(ids=["c", "d"], scores=[None, 0.0])]
    result = run(EnsembleRetriever(kids, fusion_fn="concat").retrieve("q", threshold=threshold))
    assert ids(result) == expected


def test_threshold_applies_after_the_cut():
    kids = [Child(ids=["low", "high"], scores=[0.1, 0.9]), Child(ids=["x"], scores=[0.95])]
    ensemble = EnsembleRetriever(kids, fusion_fn="concat")
    assert run(ensemble.retrieve("q", top_k=1, threshold=0.5)) == []
    assert ids(run(ensemble.retrieve("q", top_k=2, threshold=0.5))) == ["high"]


def test_threshold_on_passthrough_filters_each_list_and_keeps_empty_ones():
    kids = [Child(ids=["a", "b"], scores=[0.9, 0.2]), Child(ids=["c"], scores=[0.1]), Child(ids=["d"], scores=[None])]
    result = run(EnsembleRetriever(kids, fusion_fn="passthrough").retrieve("q", threshold=0.5))
    assert [ids(lst) for lst in result] == [["a"], [], []]


def test_results_without_threshold_come_back_as_the_fusion_made_them():
    made = []

    def custom(lists, **kwargs):
        made.append([Item("z")])
        return made[-1]

    assert run(EnsembleRetriever(children(["a"], ["b"]), fusion_fn=custom).retrieve("q", top_k=5)) == made[-1]
    nested = run(EnsembleRetriever(children(["a"], ["b"]), fusion_fn=custom_nested).retrieve("q"))
    assert [ids(lst) for lst in nested] == [["a"], ["b"]]


def test_rank_fusion_awaited_on_its_own():
    kids = children(["a", "b"], ["b", "c"])
    ensemble = EnsembleRetriever(kids)
    assert ids(run(ensemble.rank_fusion("q", top_k=2))) == ["b", "a"]
    # The explicit None means the default count here too.
    assert ids(run(ensemble.rank_fusion("q", top_k=None))) == ["b", "a", "c"]
    assert kids[0].calls[-1][1]["top_k"] == math.ceil(DEFAULT_TOP_K / 2)


def test_explicit_top_k_none_gives_the_default_count():
    kids = children([f"a{i}" for i in range(8)], [f"b{i}" for i in range(8)])
    result = run(EnsembleRetriever(kids).retrieve("q", top_k=None))
    assert len(result) == DEFAULT_TOP_K


def test_hooks_are_looked_up_on_the_instance():
    class Fixed(EnsembleRetriever):
        async def rank_fusion(self, query, top_k=10, query_filter=None, **kwargs):
            return [Item("a", 0.9), Item("b", 0.1)]

    assert ids(run(Fixed(children(["x"], ["y"])).retrieve("q", threshold=0.5))) == ["a"]


# ---------------------------------------------------------------------------
# Failures


class Boom(Exception):
    pass


def error_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]


@pytest.mark.parametrize(
    "kids, call, message",
    [
        ([Child(lambda q: Boom("child down")), Child(ids=["a"])], {}, "child down"),
        ([Child(ids=["a"]), Child(lambda q: [IdOnly("b")])], {}, FUSEABLE_MESSAGE.format(idx=1)),
        ([Child(ids=["a"]), Child(ids=["b"])], {"top_k": "ten"}, "unsupported operand type(s) for /: 'str' and 'int'"),
        ([Child(ids=["a"]), Child(ids=["b"])], {"top_k": 2.5}, "slice indices must be integers or None or have an __index__ method"),
        ([Child(ids=["a"]), Child(ids=["b"])], {"threshold": "high"}, "'>=' not supported between instances of 'float' and 'str'"),
        ([Child(ids=["a"]), object()], {}, "'object' object has no attribute 'retrieve'"),
    ],
    ids=["child-fails", "not-fuseable", "top-k-text", "top-k-float", "threshold-text", "not-a-retriever"],
)
def test_a_failure_is_logged_once_and_gives_an_empty_list(caplog, kids, call, message):
    result = run(EnsembleRetriever(kids).retrieve("q", **call))
    assert result == []
    assert error_messages(caplog) == [f"Error when performing ensemble retrieval: {message}"]


@pytest.mark.parametrize("bad", [object(), type("Sync", (), {"retrieve": lambda self, q, **k: []})()], ids=["no-retrieve", "sync-retrieve"])
def test_a_child_that_cannot_be_asked_closes_the_coroutines_of_the_children_before_it(caplog, bad):
    made = []

    class Made(Child):
        def retrieve(self, *args, **kwargs):
            made.append(super().retrieve(*args, **kwargs))
            return made[-1]

    kids = [Made(ids=["a"]), Made(ids=["b"]), bad, Made(ids=["c"])]
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        assert run(EnsembleRetriever(kids).retrieve("q")) == []
        gc.collect()
    assert len(made) == 2 and all(inspect.getcoroutinestate(c) == inspect.CORO_CLOSED for c in made)
    assert [k.calls for k in kids if isinstance(k, Made)] == [[], [], []]
    assert not [w for w in records if "never awaited" in str(w.message)]
    assert len(error_messages(caplog)) == 1


def test_rank_fusion_awaited_directly_raises_unchanged():
    boom = Boom("child down")
    with pytest.raises(Boom) as info:
        run(EnsembleRetriever([Child(lambda q: boom), Child(ids=["a"])]).rank_fusion("q"))
    assert info.value is boom
    with pytest.raises(RetrievalTypeError) as info:
        run(EnsembleRetriever([Child(ids=["a"]), Child(lambda q: [IdOnly("b")])]).rank_fusion("q"))
    assert str(info.value) == FUSEABLE_MESSAGE.format(idx=1)


def test_only_the_first_item_of_each_list_is_checked():
    kids = [Child(ids=["a"]), Child(lambda q: [Item("b"), IdOnly("c")])]
    assert ids(run(EnsembleRetriever(kids, fusion_fn="concat").retrieve("q"))) == ["a", "b", "c"]


def test_an_item_without_score_fails_the_threshold(caplog):
    kids = [Child(lambda q: [Item("a"), IdOnly("b")]), Child(ids=["c"])]
    assert run(EnsembleRetriever(kids, fusion_fn="concat").retrieve("q", threshold=0.1)) == []
    assert error_messages(caplog) == ["Error when performing ensemble retrieval: 'IdOnly' object has no attribute 'score'"]


def test_mixed_item_types_warn_and_fuse(caplog):
    kids = [Child(lambda q: [Chunk(id="a", content="x")]), Child(ids=["a", "b"])]
    result = run(EnsembleRetriever(kids).retrieve("q"))
    assert ids(result) == ["a", "b"]
    (record,) = [r for r in caplog.records if r.levelname == "WARNING"]
    assert record.name == LOGGER
    assert record.getMessage() in {
        f"Retrievers returned different types: {names}. Fusion will proceed but may produce unexpected results."
        for names in (["Chunk", "Item"], ["Item", "Chunk"])
    }


def test_same_item_types_do_not_warn(caplog):
    run(EnsembleRetriever(children(["a"], [], ["b"])).retrieve("q"))
    assert not caplog.records


def test_a_failing_query_of_a_batch_does_not_spoil_the_others(caplog):
    kids = [Child(lambda q: Boom("first only") if q == "one" else [Item("a")]), Child(ids=["b"])]
    result = run(EnsembleRetriever(kids).retrieve(["one", "two"]))
    assert result[0] == [] and ids(result[1]) == ["a", "b"]
    assert error_messages(caplog) == ["Error when performing ensemble retrieval: first only"]


class Halt(BaseException):
    pass


@pytest.mark.parametrize("error", [asyncio.CancelledError("child cancelled"), Halt("stop")], ids=["cancelled", "base"])
def test_exceptions_outside_the_exception_family_pass_through_unlogged(caplog, error):
    kids = [Child(lambda q: error), Child(ids=["a"])]
    with pytest.raises(type(error)):
        run(EnsembleRetriever(kids).retrieve("q"))
    assert not error_messages(caplog)


def test_cancelling_the_caller_cancels_the_children(caplog):
    started = []
    cancelled = []

    class Waiting:
        async def retrieve(self, query, **kwargs):
            started.append(query)
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.append(query)
                raise

    async def main():
        task = asyncio.ensure_future(EnsembleRetriever([Waiting(), Waiting()]).retrieve("q"))
        while len(started) < 2:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    run(main())
    assert cancelled == ["q", "q"]
    assert not error_messages(caplog)


def test_no_item_outlives_the_retrieval():
    """The items reach the caller and nothing else keeps them, on success, failure and cancellation."""
    refs = []

    def answer(query):
        items = [Item(f"{query}-{i}") for i in range(5)]
        refs.extend(weakref.ref(i) for i in items)
        return items

    async def main():
        ensemble = EnsembleRetriever([Child(answer), Child(answer)])
        for _ in range(50):
            assert len(await ensemble.retrieve("q")) == 5
        failing = EnsembleRetriever([Child(answer), Child(lambda q: [IdOnly("x")])])
        for _ in range(50):
            assert await failing.retrieve("q") == []

    logging.disable(logging.CRITICAL)
    try:
        run(main())
    finally:
        logging.disable(logging.NOTSET)
    gc.collect()
    assert len(refs) == 750 and not [r for r in refs if r() is not None]


def test_ensemble_class():
    assert (EnsembleRetriever.__module__, EnsembleRetriever.__qualname__) == (
        "vexo_retrieval.retriever.ensemble_retriever_v2",
        "EnsembleRetriever",
    )
    assert EnsembleRetriever.__bases__ == (BaseRetriever,)
    assert EnsembleRetriever.__orig_bases__ == (BaseRetriever[list[FuseableT]],)
    assert ensemble_retriever_v2.MIN_RETRIEVERS == 2
    assert own_names(EnsembleRetriever) == [
        "__init__",
        "_retrieve_single",
        "rank_fusion",
        "_validate_and_normalize_weights",
        "_validate_retriever_outputs",
    ]
    # retrieve is the base's, marked main; rank_fusion is not marked.
    assert EnsembleRetriever.retrieve is BaseRetriever.retrieve and is_main(EnsembleRetriever.retrieve)
    assert not is_main(EnsembleRetriever.rank_fusion)


@pytest.mark.parametrize(
    "name, signature, is_coroutine",
    [
        ("__init__", "(self, retrievers, weights=None, fusion_fn='rrf', rank_constant=60, min_candidate=None)", False),
        ("_retrieve_single", "(self, query=None, **kwargs)", True),
        ("rank_fusion", "(self, query, top_k=10, query_filter=None, **kwargs)", True),
        ("_validate_and_normalize_weights", "(self, weights, num_retrievers)", False),
        ("_validate_retriever_outputs", "(self, retriever_results)", False),
    ],
)
def test_signatures(name, signature, is_coroutine):
    check_method(EnsembleRetriever, name, signature, is_coroutine)


def test_every_parameter_may_be_passed_by_position():
    class Child:
        async def retrieve(self, query, **kwargs):
            return [Chunk(id=query, content="x", score=kwargs["top_k"])]

    ensemble = EnsembleRetriever([Child(), Child()], [0.5, 0.5], "concat", 1, 3)
    assert (ensemble.fusion_fn.__name__, ensemble.rank_constant, ensemble.min_candidate) == ("concat_fusion", 1, 3)
    assert [c.score for c in asyncio.run(ensemble.rank_fusion("q", 4, None))] == [3.0]


# ---------------------------------------------------------------------------
# Whole retrievals against the rules written out plainly


def _plain_ensemble(answers, weights, fusion, rank_constant, min_candidate, top_k, threshold):
    """(count asked of each child, [(id, score)] or one such list per child) by the rules alone."""
    n = len(answers)
    weights = [1 / n] * n if weights is None else normalised(weights)
    per_child = max(min_candidate, top_k if fusion == "passthrough" else math.ceil(top_k / n))
    lists = [[Item(i, s) for i, s in answer] for answer in answers]
    if fusion == "passthrough":
        fused = lists
    elif fusion == "rrf":
        fused, scores = oracle_wrr(lists, weights, rank_constant)
        for item in fused:
            item.score = scores[item.id]
        fused = fused[:top_k]
    else:
        fused = oracle_unique([item for items in lists for item in items], attrgetter("id"))[:top_k]

    def kept(items):
        return [(i.id, i.score) for i in items if threshold is None or (i.score is not None and i.score >= threshold)]

    if fusion == "passthrough" and fused:
        return per_child, [kept(items) for items in fused]
    return per_child, kept(fused)


@pytest.mark.parametrize("seed", range(3))
def test_retrievals_agree_with_the_plain_rules(seed):
    """Ties, ids repeated within and across children, empty children, weights to scale, equal fused scores
    at the threshold: the same items, scores and order, and each child asked for the same count."""
    rng = random.Random(seed)
    pool = ["a", "b", "c", "é", "\U0001f600", "a\u0301"]
    for _ in range(300):
        n = rng.randint(2, 4)
        answers = [
            [(rng.choice(pool), rng.choice([None, 0.0, 0.01, 0.5, 1.0])) for _ in range(rng.randint(0, 5))]
            for _ in range(n)
        ]
        weights = rng.choice([None, [rng.choice([0.1, 1, 2, 0.5, 3.7]) for _ in range(n)]])
        fusion = rng.choice(["rrf", "concat", "passthrough"])
        rank_constant = rng.choice([60, 1, 0])
        min_candidate = rng.choice([None, 1, 3])
        top_k = rng.choice([0, 1, 2, 3, 7])
        threshold = rng.choice([None, 0.0, 0.01, 1 / 61, 0.5])
        kids = [Child(lambda query, answer=answer: [Item(i, s) for i, s in answer]) for answer in answers]
        ensemble = EnsembleRetriever(kids, weights, fusion, rank_constant, min_candidate)
        got = run(ensemble.retrieve("q", top_k=top_k, threshold=threshold))
        got = [[(i.id, i.score) for i in items] for items in got] if got and isinstance(got[0], list) else [
            (i.id, i.score) for i in got
        ]
        per_child, expected = _plain_ensemble(
            answers, weights, fusion, rank_constant, min_candidate or 1, top_k, threshold
        )
        case = (answers, weights, fusion, rank_constant, min_candidate, top_k, threshold)
        assert got == expected, case
        assert [kid.calls[0][1]["top_k"] for kid in kids] == [per_child] * n, case
