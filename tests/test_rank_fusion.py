"""Weighted reciprocal rank fusion, unique_by_key and the Fuseable protocol (vexo_retrieval.utils.rank_fusion)."""

from __future__ import annotations

import collections
import collections.abc
import contextlib
import inspect
import math
import pickle
import random
import typing
from operator import attrgetter

import pytest

from fusion_reference import oracle_unique, oracle_wrr
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.utils.fusion import (
    concat_fusion,
    resolve_fusion_fn,
    rrf_fusion,
)
from vexo_retrieval.utils.rank_fusion import Fuseable, unique_by_key, weighted_reciprocal_rank


def oracle_rrf(chunk_lists, **kwargs):
    if not chunk_lists:
        return [], {}
    weights = kwargs.get("weights") or [1.0 / len(chunk_lists)] * len(chunk_lists)
    rank_constant = kwargs["rank_constant"] if "rank_constant" in kwargs else 60
    return oracle_wrr(chunk_lists, weights, rank_constant)


def oracle_concat(chunk_lists):
    return oracle_unique([doc for docs in chunk_lists for doc in docs], attrgetter("id"))


def same_objects(got, expected):
    return len(got) == len(expected) and all(g is e for g, e in zip(got, expected))


class PlainStr(str):
    """A str subclass that keeps str equality and hashing."""


class FoldedStr(str):
    """A str subclass equal, case-insensitively, to any str."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash(self.lower())


class Picky:
    """Fusable item whose score setter can refuse."""

    def __init__(self, id, refuse=False):
        self.id = id
        self.refuse = refuse
        self._score = None

    @property
    def score(self):
        return self._score

    @score.setter
    def score(self, value):
        if self.refuse:
            raise PermissionError(f"score of {self.id} is read-only")
        self._score = value


def test_worked_example_two_weighted_lists(item):
    a, b, c, b2 = item("a", 0.9), item("b", 0.8), item("c", 0.1), item("b", 0.5)
    fused = weighted_reciprocal_rank([[a, b], [b2, c]], [0.7, 0.3], set_scores=True)
    assert same_objects(fused, [b, a, c])
    assert fused[0].score == 0.7 / 62 + 0.3 / 61
    assert fused[1].score == 0.7 / 61
    assert fused[2].score == 0.3 / 62
    assert fused[0].score == pytest.approx(0.0162084, abs=5e-8)
    assert fused[1].score == pytest.approx(0.0114754, abs=5e-8)
    assert fused[2].score == pytest.approx(0.0048387, abs=5e-8)
    # The later duplicate was counted but not returned, and not written.
    assert b2.score == 0.5


def test_worked_example_with_chunks(chunk):
    a, b, c, b2 = chunk("a", 0.9), chunk("b", 0.8), chunk("c", 0.1), chunk("b", 0.5)
    assert all(isinstance(x, Fuseable) for x in (a, b, c))
    fused = weighted_reciprocal_rank([[a, b], [b2, c]], [0.7, 0.3], set_scores=True)
    assert same_objects(fused, [b, a, c])
    assert [x.score for x in fused] == [0.7 / 62 + 0.3 / 61, 0.7 / 61, 0.3 / 62]


def test_single_list_default_constant(item):
    a, b = item("a"), item("b")
    fused = weighted_reciprocal_rank([[a, b]], [1.0], set_scores=True)
    assert same_objects(fused, [a, b])
    assert (a.score, b.score) == (1 / 61, 1 / 62)


def test_same_id_twice_in_one_list_counts_twice(item):
    a, a2 = item("a"), item("a")
    fused = weighted_reciprocal_rank([[a, a2]], [1.0], set_scores=True)
    assert same_objects(fused, [a])
    assert a.score == 1 / 61 + 1 / 62
    assert a.score == pytest.approx(0.0325225, abs=5e-8)
    assert a2.score is None


@pytest.mark.parametrize("swap", [False, True])
def test_ties_keep_first_appearance(item, swap):
    a, b = item("a"), item("b")
    lists = [[b], [a]] if swap else [[a], [b]]
    fused = weighted_reciprocal_rank(lists, [0.5, 0.5])
    assert same_objects(fused, [lists[0][0], lists[1][0]])


def test_tie_is_not_broken_by_better_position(item):
    # x sits at position 2 of the first list, y at position 1 of the second;
    # the weights make their fused scores equal, and x appeared first.
    w, x, y = item("w"), item("x"), item("y")
    fused = weighted_reciprocal_rank([[w, x], [y]], [62.0, 61.0], rank_constant=60, set_scores=True)
    assert x.score == y.score == 1.0
    assert same_objects(fused, [w, x, y])


def test_zero_weight_still_contributes_items(item):
    a, b = item("a"), item("b")
    fused = weighted_reciprocal_rank([[a], [b]], [1.0, 0], set_scores=True)
    assert same_objects(fused, [a, b])
    assert b.score == 0.0 and type(b.score) is float


def test_negative_weights_sort_below_zero(item):
    a, b, c = item("a"), item("b"), item("c")
    fused = weighted_reciprocal_rank([[a, b], [c]], [-1.0, 0.0], set_scores=True)
    assert same_objects(fused, [c, b, a])
    assert (a.score, b.score, c.score) == (-1.0 / 61, -1.0 / 62, 0.0)


def test_integer_weights_give_float_scores(item):
    a = item("a")
    weighted_reciprocal_rank([[a]], [1], set_scores=True)
    assert a.score == 1 / 61 and type(a.score) is float


@pytest.mark.parametrize("doc_lists", [[], (), None, 0, ""], ids=repr)
@pytest.mark.parametrize("weights", [None, [], [1.0, 2.0], "not weights"], ids=repr)
def test_empty_doc_lists_return_new_empty_list_before_any_check(doc_lists, weights):
    first = weighted_reciprocal_rank(doc_lists, weights)
    second = weighted_reciprocal_rank(doc_lists, weights)
    assert first == [] and type(first) is list
    assert first is not second
    assert first is not doc_lists


def test_all_inner_lists_empty_pass_count_check(item):
    assert weighted_reciprocal_rank([[], []], [1.0, 2.0]) == []
    with pytest.raises(RetrievalValueError):
        weighted_reciprocal_rank([[], []], [1.0])


@pytest.mark.parametrize(
    ("lists", "weights", "message"),
    [
        (1, [1.0, 2.0], "Number of rank lists (1) must equal number of weights (2). Provide one weight per rank list and retry."),
        (3, [1.0], "Number of rank lists (3) must equal number of weights (1). Provide one weight per rank list and retry."),
        (2, [], "Number of rank lists (2) must equal number of weights (0). Provide one weight per rank list and retry."),
        (12, [0.5] * 10, "Number of rank lists (12) must equal number of weights (10). Provide one weight per rank list and retry."),
    ],
)
def test_count_mismatch_message(item, lists, weights, message):
    doc_lists = [[item("a")] for _ in range(lists)]
    with pytest.raises(RetrievalValueError) as info:
        weighted_reciprocal_rank(doc_lists, weights)
    assert info.value.message == message
    assert isinstance(info.value, ValueError)
    assert all(d[0].score is None for d in doc_lists)


def test_set_scores_false_keeps_previous_scores_but_orders_by_fusion(item):
    a, b, c = item("a", 0.1), item("b", 0.2), item("c", 0.3)
    fused = weighted_reciprocal_rank([[a, b], [b, c]], [1.0, 1.0])
    assert same_objects(fused, [b, a, c])
    assert (a.score, b.score, c.score) == (0.1, 0.2, 0.3)


def test_set_scores_writes_in_sorted_order_until_a_setter_refuses():
    a, b, c = Picky("a"), Picky("b", refuse=True), Picky("c")
    with pytest.raises(PermissionError, match="score of b is read-only"):
        weighted_reciprocal_rank([[a, b, c]], [1.0], set_scores=True)
    assert a.score == 1 / 61
    assert c.score is None


def test_result_is_a_new_list_of_the_callers_objects(item):
    only = [item("a"), item("b")]
    outer = [only]
    fused = weighted_reciprocal_rank(outer, [1.0])
    assert fused is not only and fused == only and same_objects(fused, only)
    assert outer == [only] and len(only) == 2


def test_inputs_are_read_twice_so_a_one_shot_inner_iterator_yields_nothing(item):
    a, b = item("a"), item("b")
    # The score pass exhausts the iterator; the collect pass then finds nothing.
    assert weighted_reciprocal_rank([iter([a, b])], [1.0], set_scores=True) == []


def test_tuples_are_accepted_like_lists(item):
    a, b, c = item("a"), item("b"), item("c")
    fused = weighted_reciprocal_rank(((a, b), (c, a)), (1.0, 2.0), set_scores=True)
    expected, scores = oracle_wrr([[a, b], [c, a]], [1.0, 2.0])
    assert same_objects(fused, expected)
    assert [x.score for x in fused] == [scores[x.id] for x in expected]


def test_rank_constant_is_used_unchanged(item):
    a, b = item("a"), item("b")
    weighted_reciprocal_rank([[a, b]], [1.0], rank_constant=0, set_scores=True)
    assert (a.score, b.score) == (1.0, 0.5)
    weighted_reciprocal_rank([[a, b]], [1.0], rank_constant=0.5, set_scores=True)
    assert (a.score, b.score) == (1.0 / 1.5, 1.0 / 2.5)
    weighted_reciprocal_rank([[a, b]], [1.0], rank_constant=-3, set_scores=True)
    assert (a.score, b.score) == (-0.5, -1.0)
    assert [x.id for x in weighted_reciprocal_rank([[a, b]], [1.0], rank_constant=-3)] == ["a", "b"]


def test_keyword_and_positional_calls_agree(item):
    a, b, c = item("a"), item("b"), item("c")
    lists = [[a, b], [c]]
    by_position = weighted_reciprocal_rank(lists, [1.0, 3.0], 10, False)
    by_keyword = weighted_reciprocal_rank(doc_lists=lists, weights=[1.0, 3.0], rank_constant=10, set_scores=False)
    assert same_objects(by_position, by_keyword)
    assert same_objects(by_position, [c, a, b])


class NoId:
    score = None


@pytest.mark.parametrize(
    ("build", "error"),
    [
        pytest.param(lambda I: ([[I(["unhashable"])]], [1.0], 60), TypeError, id="unhashable-id"),
        pytest.param(lambda I: ([[I({"k": 1})]], [1.0], 60), TypeError, id="dict-id"),
        pytest.param(lambda I: ([[I("a"), I(set())]], [1.0], 60), TypeError, id="unhashable-second"),
        pytest.param(lambda I: ([[NoId()]], [1.0], 60), AttributeError, id="no-id"),
        pytest.param(lambda I: ([[None]], [1.0], 60), AttributeError, id="none-item"),
        pytest.param(lambda I: ([[I("a")]], [1.0], -1), ZeroDivisionError, id="zero-denominator-int"),
        pytest.param(lambda I: ([[I("a")]], [1.0], -1.0), ZeroDivisionError, id="zero-denominator-float"),
        pytest.param(lambda I: ([[I("a")]], [0], -1), ZeroDivisionError, id="zero-weight-zero-denominator"),
        pytest.param(lambda I: ([[I("a"), I("b")]], [1.0], -2), ZeroDivisionError, id="zero-denominator-second"),
        pytest.param(lambda I: ([[I("a")]], ["heavy"], 60), TypeError, id="string-weight"),
        pytest.param(lambda I: ([[I("a")]], [None], 60), TypeError, id="none-weight"),
        pytest.param(lambda I: ([[I("a")]], [1.0], "60"), TypeError, id="string-rank-constant"),
        pytest.param(lambda I: ([[I("a")]], [1.0], None), TypeError, id="none-rank-constant"),
        pytest.param(lambda I: ([[I("a")]], None, 60), TypeError, id="weights-none"),
        pytest.param(lambda I: ([None], [1.0], 60), TypeError, id="inner-none"),
        pytest.param(lambda I: ([[I("a")]], [10**400], 60), OverflowError, id="huge-int-weight-over-int"),
    ],
)
def test_interpreter_errors_pass_through(item, build, error):
    doc_lists, weights, rank_constant = build(item)
    with pytest.raises(error) as info:
        weighted_reciprocal_rank(doc_lists, weights, rank_constant, True)
    assert not isinstance(info.value, (RetrievalValueError, RetrievalTypeError))


def test_bad_values_that_are_never_reached_raise_nothing(item):
    a = item("a")
    # No item stands at a weight or constant that cannot be used.
    assert weighted_reciprocal_rank([[], [a]], ["heavy", 1.0], set_scores=True) == [a]
    assert a.score == 1 / 61
    assert weighted_reciprocal_rank([[]], [1.0], rank_constant="60") == []
    assert weighted_reciprocal_rank([[]], [1.0], rank_constant=-1) == []


def test_error_raised_by_id_property_passes_through():
    class Exploding:
        score = None

        @property
        def id(self):
            raise LookupError("no id today")

    with pytest.raises(LookupError, match="no id today"):
        weighted_reciprocal_rank([[Exploding()]], [1.0])


@pytest.mark.parametrize("where", ["hash", "eq"])
def test_errors_of_id_hashing_pass_through(item, where):
    class Boom(Exception):
        pass

    class Key:
        def __hash__(self):
            if where == "hash":
                raise Boom("hash")
            return 7

        def __eq__(self, other):
            raise Boom("eq")

    with pytest.raises(Boom):
        weighted_reciprocal_rank([[item(Key()), item(Key())]], [1.0])
    with pytest.raises(Boom):
        concat_fusion([[item(Key()), item(Key())]])
    with pytest.raises(Boom):
        list(unique_by_key([Key(), Key()], lambda k: k))


@pytest.mark.parametrize(
    ("ids", "expected_survivors"),
    [
        pytest.param([1, 1.0, True, 2], [0, 3], id="equal-numbers-are-one-id"),
        pytest.param([-1, -2, -1], [0, 1], id="colliding-hashes-stay-distinct"),
        pytest.param([0, 2**61 - 1, 0], [0, 1], id="hash-zero-collision"),
        pytest.param([(1, "a"), (1.0, "a"), ("a", 1)], [0, 2], id="tuples"),
        pytest.param(["a", PlainStr("a"), "b"], [0, 2], id="plain-str-subclass"),
        pytest.param(["a", FoldedStr("A"), "b", FoldedStr("B")], [0, 2], id="folded-str-after-str"),
        pytest.param([FoldedStr("A"), "a", "b", FoldedStr("B"), "B"], [0, 2, 4], id="str-after-folded-str"),
        pytest.param(["a", "a\x00b", "a\x00c", "a"], [0, 1, 2], id="embedded-nul"),
        pytest.param(["é", "e\u0301", "é"], [0, 1], id="no-unicode-normalisation"),
        pytest.param(["\ud800", "\udfff", "\ud800"], [0, 1], id="lone-surrogates"),
        pytest.param(["", "", None, None], [0, 2], id="empty-and-none"),
        pytest.param(["1", 1, b"1"], [0, 1, 2], id="str-int-bytes-differ"),
    ],
)
def test_ids_follow_interpreter_equality(item, ids, expected_survivors):
    objs = [item(i) for i in ids]
    expected, scores = oracle_wrr([objs], [1.0])
    assert [objs.index(x) for x in oracle_unique(objs, attrgetter("id"))] == expected_survivors

    fused = weighted_reciprocal_rank([objs], [1.0], set_scores=True)
    assert same_objects(fused, expected)
    assert [x.score for x in fused] == [scores[x.id] for x in expected]
    assert same_objects(concat_fusion([objs]), oracle_concat([objs]))
    assert same_objects(list(unique_by_key(objs, attrgetter("id"))), oracle_unique(objs, attrgetter("id")))


def test_fuseable_is_a_structural_runtime_protocol(item, chunk):
    assert Fuseable.__bases__ == (typing.Protocol,)
    assert typing.is_protocol(Fuseable)
    assert typing.get_protocol_members(Fuseable) == frozenset({"id", "score"})

    class Both:
        id = 5
        score = "not a float"

    class OnlyId:
        id = "a"

    assert isinstance(item("a"), Fuseable)
    assert isinstance(chunk("a"), Fuseable)
    assert isinstance(Both(), Fuseable)
    assert not isinstance(OnlyId(), Fuseable)
    assert not isinstance(object(), Fuseable)
    assert not isinstance("a", Fuseable)


@pytest.mark.parametrize("name", ["T", "H", "FuseableT"])
def test_type_variables_belong_to_their_module_and_pickle_by_reference(name):
    # A type variable pickles by its module and name; made outside any Python
    # frame it would name the import machinery instead, and every alias built
    # on it (BaseRetriever[list[FuseableT]], say) would refuse to pickle.
    from vexo_retrieval.utils import rank_fusion

    type_var = getattr(rank_fusion, name)
    assert type_var.__module__ == "vexo_retrieval.utils.rank_fusion"
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(type_var, protocol)) is type_var
        alias = typing.Iterator[type_var]
        assert pickle.loads(pickle.dumps(alias, protocol)) == alias


@pytest.mark.parametrize(
    ("fn", "expected"),
    [
        (weighted_reciprocal_rank, [("doc_lists", None), ("weights", None), ("rank_constant", 60), ("set_scores", False)]),
        (unique_by_key, [("iterable", None), ("key", None)]),
        (resolve_fusion_fn, [("fn", None)]),
    ],
    ids=["weighted_reciprocal_rank", "unique_by_key", "resolve_fusion_fn"],
)
def test_signatures(fn, expected):
    params = list(inspect.signature(fn).parameters.values())
    assert [p.name for p in params] == [name for name, _ in expected]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    for p, (_, default) in zip(params, expected):
        if default is None:
            assert p.default is inspect.Parameter.empty
        else:
            assert p.default == default and type(p.default) is type(default)


def test_unique_by_key_example():
    assert list(unique_by_key([1, 2, 3, 4], lambda x: x % 2)) == [1, 2]
    assert list(unique_by_key(iterable=[3, 5, 4], key=lambda x: x % 2)) == [3, 4]


def test_unique_by_key_is_lazy():
    it = unique_by_key(5, len)  # not iterable, and nothing is read yet
    assert iter(it) is it
    with pytest.raises(TypeError):
        next(it)

    calls = []

    def key(x):
        calls.append(x)
        return x

    source = iter([1, 1, 2, 3])
    it = unique_by_key(source, key)
    assert calls == []
    assert next(it) == 1
    assert calls == [1]
    assert next(it) == 2
    assert calls == [1, 1, 2]
    assert list(it) == [3]
    assert calls == [1, 1, 2, 3]


def test_unique_by_key_calls_key_once_per_element_and_yields_originals():
    a, b = object(), object()
    calls = collections.Counter()

    def key(x):
        calls[id(x)] += 1
        return "same"

    got = list(unique_by_key([a, b, a], key))
    assert len(got) == 1 and got[0] is a
    assert calls[id(a)] == 2 and calls[id(b)] == 1


def test_unique_by_key_unhashable_key_fails_when_reached():
    it = unique_by_key(["a", "b", ["c"], "d"], lambda x: x)
    assert next(it) == "a"
    assert next(it) == "b"
    with pytest.raises(TypeError):
        next(it)


def oracle_unique_gen(iterable, key):
    seen = set()
    for element in iterable:
        k = key(element)
        if k not in seen:
            seen.add(k)
            yield element


@pytest.mark.parametrize("taken", [0, 1, 2, 4])
def test_unique_by_key_closes_like_a_generator(taken):
    # A generator function's iterator: close() (and contextlib.closing) ends it
    # wherever it stands, as it ends the same generator written in Python.
    results = []
    for make in (oracle_unique_gen, unique_by_key):
        with contextlib.closing(make([1, 2, 3, 1, 4], lambda x: x)) as it:
            head = [next(it, None) for _ in range(taken)]
        it.close()
        results.append((head, list(it), next(it, "end")))
    assert results[1] == results[0]


def test_unique_by_key_iterators_are_independent():
    data = [1, 2, 1]
    first, second = unique_by_key(data, lambda x: x), unique_by_key(data, lambda x: x)
    assert next(first) == 1
    assert list(second) == [1, 2]
    assert list(first) == [2]


def _id_pools():
    joined_a = "".join(["a"])  # equal to "a", a different object
    return {
        "str": ["a", "b", "c", "d", "e", joined_a, "", "é", "e\u0301", "a\x00b", "a\x00c", "日本"],
        "int": [0, 1, 2, 3, -1, -2, 2**61 - 1, 2**64, 7],
        "tuple": [(1, "a"), (1.0, "a"), ("a", 1), (), (None,), ((1, 2), 3)],
        "numeric-mix": [1, 1.0, True, 0, False, 0.0, 2, 2.5],
        "str-subclass": [PlainStr("a"), PlainStr("b"), FoldedStr("A"), FoldedStr("c"), FoldedStr("C")],
        "str-mixed": ["a", "A", "b", PlainStr("b"), FoldedStr("B"), FoldedStr("a"), "c", joined_a],
        "everything": ["a", PlainStr("a"), FoldedStr("A"), 1, 1.0, (1,), "b", -1, -2, None],
    }


WEIGHT_CHOICES = [0, 0.0, -0.5, 1, 0.7, 2.5, -3, 1e-9, 1e9]


@pytest.mark.parametrize("pool_name", list(_id_pools()))
@pytest.mark.parametrize("seed", range(6))
def test_differential_against_reference(item, pool_name, seed):
    rng = random.Random(f"{pool_name}-{seed}")
    pool = _id_pools()[pool_name]
    for _ in range(40):
        n_lists = rng.randint(0, 5)
        doc_lists = [
            [item(rng.choice(pool), rng.choice([None, 0.25, -1.0])) for _ in range(rng.randint(0, 12))]
            for _ in range(n_lists)
        ]
        weights = [rng.choice(WEIGHT_CHOICES + [rng.uniform(-2, 2)]) for _ in range(n_lists)]
        rank_constant = rng.choice([60, 0, 1, 5, 0.5, 100, 60.0])
        set_scores = rng.random() < 0.5
        everything = [doc for docs in doc_lists for doc in docs]
        before = {id(doc): doc.score for doc in everything}

        expected, scores = oracle_wrr(doc_lists, weights, rank_constant)
        fused = weighted_reciprocal_rank(doc_lists, weights, rank_constant, set_scores)
        assert same_objects(fused, expected), (doc_lists, weights, rank_constant)
        returned = {id(doc) for doc in fused}
        for doc in everything:
            if set_scores and id(doc) in returned:
                assert doc.score == scores[doc.id] and type(doc.score) is float
            else:
                assert doc.score == before[id(doc)]
        for doc in everything:  # restore for the strategies below
            doc.score = before[id(doc)]

        assert same_objects(concat_fusion(doc_lists, weights=weights), oracle_concat(doc_lists))
        assert same_objects(list(unique_by_key(everything, attrgetter("id"))), oracle_unique(everything, attrgetter("id")))
        coarse = lambda doc: (type(doc.id).__name__, len(repr(doc.id)))  # noqa: E731 - a second, lossy key
        assert same_objects(list(unique_by_key(everything, coarse)), oracle_unique(everything, coarse))

        kwargs = {}
        if rng.random() < 0.5:
            kwargs["weights"] = weights
        if rng.random() < 0.5:
            kwargs["rank_constant"] = rank_constant
        expected, scores = oracle_rrf(doc_lists, **kwargs)
        fused = rrf_fusion(doc_lists, **kwargs)
        assert same_objects(fused, expected)
        assert [doc.score for doc in fused] == [scores[doc.id] for doc in expected]
        for doc in everything:
            doc.score = before[id(doc)]


def test_large_lists_match_reference(item):
    rng = random.Random(20240601)
    size = 100_000
    doc_lists = [
        [item(f"doc-{rng.randrange(size)}") for _ in range(size)],
        [item(rng.randrange(size // 2)) for _ in range(size)],
        [item(f"doc-{i}") for i in range(size)],
    ]
    weights = [0.5, 1.25, -0.25]
    expected, scores = oracle_wrr(doc_lists, weights)
    fused = weighted_reciprocal_rank(doc_lists, weights, set_scores=True)
    assert same_objects(fused, expected)
    assert all(doc.score == scores[doc.id] for doc in fused)
    assert same_objects(concat_fusion(doc_lists), oracle_concat(doc_lists))

    many = [[item(i % 997)] for i in range(size)]
    expected, scores = oracle_wrr(many, [1.0] * size)
    assert same_objects(weighted_reciprocal_rank(many, [1.0] * size), expected)


def test_nan_weights_do_not_break_the_result(item):
    docs = [item(c) for c in "abcdefgh"]
    fused = weighted_reciprocal_rank([docs[:5], docs[3:]], [math.nan, 1.0], set_scores=True)
    assert sorted(x.id for x in fused) == list("abcdefgh")
    assert all(any(x is d for d in docs) for x in fused)


class ShortWeights(list):
    """Weights whose length says one more than iterating them gives."""

    def __len__(self):
        return super().__len__() + 1


def _weights_run_short(item):
    a, b = item("a"), item("b")
    return [[a], [b]], ShortWeights([1.0]), ["a", "b"]


def _list_appended_while_scoring(item):
    class Appending:
        score = None

        @property
        def id(self):
            if len(lists) == 1:
                lists.append([late])
            return "a"

    late = item("late")
    lists = [[Appending()]]
    return lists, [1.0], ["a", "late"]


@pytest.mark.parametrize("build", [_weights_run_short, _list_appended_while_scoring])
def test_lists_left_unpaired_by_the_weights_still_return_their_items(item, build):
    # zip stops at the weights, so these items get no term, yet the collect
    # pass reads every list: they come back with 0.0, never dropped.
    lists, weights, expected_ids = build(item)
    fused = weighted_reciprocal_rank(lists, weights, set_scores=True)
    assert [x.id for x in fused] == expected_ids
    assert fused[-1].score == 0.0


def _raise_stop_iteration(*_):
    raise StopIteration


class StopsOnIter(list):
    def __iter__(self):
        raise StopIteration


@pytest.mark.parametrize(
    "iterable, key",
    [([1, 2, 3], _raise_stop_iteration), (StopsOnIter([1, 2, 3]), abs)],
    ids=["key", "iter"],
)
def test_unique_by_key_turns_a_stray_stop_iteration_into_an_error(iterable, key):
    # A StopIteration from the key or the iterable is a fault, not the end:
    # the remaining elements must not vanish silently.
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        list(unique_by_key(iterable, key))


# Run with the address space capped, so that a case that would reserve memory
# for what its input only names (a list given a thousand times, a length the
# input lies about) fails on the cap instead of exhausting the machine. The
# address sanitizer reserves terabytes of address space, so these run on the
# release build only.
BOUNDED_MEMORY = r"""
import json, resource
from vexo_retrieval.utils.fusion import rrf_fusion
from vexo_retrieval.utils.rank_fusion import weighted_reciprocal_rank

class NoId:
    @property
    def id(self):
        raise LookupError("no id")

class LyingLength(list):
    def __len__(self):
        return 2**62

def mib_in_use():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024

with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30), resource.RLIM_INFINITY))
before = mib_in_use()
try:
    CASE
    outcome = "returned"
except Exception as e:
    outcome = type(e).__name__
print(json.dumps([outcome, mib_in_use() - before]))
"""


@pytest.mark.skipif(
    __import__("conftest").sanitizer_build_loaded(), reason="the address sanitizer cannot run under a capped address space"
)
@pytest.mark.parametrize(
    "case, outcome",
    [
        # A million items named a thousand times are a million candidates, not a billion.
        ("weighted_reciprocal_rank([[NoId()] * 10**6] * 1000, [1.0] * 1000)", "LookupError"),
        ("weighted_reciprocal_rank(([NoId()] * 10**6,) * 1000, [1.0] * 1000)", "LookupError"),
        # The equal weights of a count too large to hold fail at once, as [1 / n] * n does.
        ("rrf_fusion(LyingLength([[]]))", "MemoryError"),
    ],
    ids=["list-repeated", "tuple-repeated", "length-lies"],
)
def test_memory_follows_the_input_not_what_it_names(run_py_json, case, outcome):
    got, grown_mib = run_py_json(BOUNDED_MEMORY.replace("CASE", case))
    assert got == outcome
    assert grown_mib < 256
