"""Merger functions: the worked examples, the factories' contract, and a seeded
differential test of the overlap merge against a plain-Python statement of its rules."""

from __future__ import annotations

import gc
import random
import weakref

import pytest

import chunk_reference as ref
from vexo_retrieval.chunk_processor import concatenate, merge_overlapping_strings, pick_first, pick_last
from vexo_retrieval.chunk_processor.mergers import _find_overlap, _get_common_prefix
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError

MODULE = "vexo_retrieval.chunk_processor.mergers"


@pytest.mark.parametrize(
    ("values", "kwargs", "expected"),
    [
        ([], {}, ""),
        (["  abc  "], {}, "abc"),
        (["Hello world", "world peace"], {}, "Hello\nworld peace"),
        (["The quick brown fox", "brown fox jumps"], {}, "The quick\nbrown fox jumps"),
        (["line one\nline two", "line two\nline three"], {}, "line one\nline two\nline three"),
        (["Title\nPart one", "Title\nPart two"], {}, "Title\nPart one\nPart two"),
        (["a\nb", "a\nb"], {}, "a\nb"),
        (["abc", "abc"], {}, "abc"),
        (["a\nb", "a\nb\nc"], {}, "a\nb\nc"),
        (["ab", "bc", "cd"], {}, "a\nb\ncd"),
        (["abc", "abcdef"], {}, "abcdef"),
        (["xxxxabcd", "abcdyyyy"], {"max_window": 3}, "xxxxabcd\nabcdyyyy"),
        (["Hello ab", "ab there"], {"min_overlap": 3}, "Hello ab\nab there"),
        (["Hello ab", "ab there"], {}, "Hello\nab there"),
        (["a\rb", "a\rc"], {}, "a\rb\na\rc"),
        (["", "x y"], {}, "x y"),
        (["one two", "two three", "three four"], {"delimiter": " | "}, "one | two | three four"),
        # Values are taken in their string form.
        ([12, 23, None], {}, "1\n23\nNone"),
        # Code points, not bytes or UTF-16 units: a non-BMP overlap of one.
        (["ab\U0001f600", "\U0001f600cd"], {}, "ab\n\U0001f600cd"),
    ],
)
def test_merge_overlapping_strings_examples(values, kwargs, expected):
    before = list(values)
    assert merge_overlapping_strings(**kwargs)(values) == expected
    assert values == before


@pytest.mark.parametrize(
    ("strings", "expected"),
    [
        ([], ""),
        (["a\nb", "a\nc"], "a\n"),
        (["a\r\nb", "a\r\nc"], "a\r\n"),
        (["a\nb", "a\nb"], "a\nb"),
        (["abc", "abc"], ""),
        (["a\nb", "a\nb\nc"], "a\n"),
        (["a\rb", "a\rc"], ""),
        (["a\n", ""], ""),
        (["x\ny\nz", "x\ny\nw", "x\nq"], "x\n"),
    ],
)
def test_common_prefix_examples(strings, expected):
    assert _get_common_prefix(strings) == expected


@pytest.mark.parametrize(
    ("first", "second", "kwargs", "expected"),
    [
        ("The quick brown fox", "brown fox jumps", {}, "brown fox"),
        ("abc", "abc", {}, "abc"),
        ("abc", "xyz", {}, ""),
        ("xxxxabcd", "abcdyyyy", {"max_window": 3}, ""),
        ("xxxxabcd", "abcdyyyy", {"max_window": 4}, "abcd"),
        ("aaaa", "aaaa", {"max_window": 0}, ""),
        ("Hello ab", "ab there", {"min_overlap": 3}, ""),
        ("abab", "abab", {"min_overlap": 0}, "abab"),
        ("", "", {"min_overlap": 0}, ""),
        ("aaa", "aab", {}, "aa"),
        ("x" * 10 + "abc", "abc" + "y" * 10, {"max_window": 10**30}, "abc"),
        ("abc", "bcd", {"min_overlap": 10**30}, ""),
    ],
)
def test_find_overlap_examples(first, second, kwargs, expected):
    assert _find_overlap(first, second, **kwargs) == expected


def test_concatenate_and_picks():
    join = concatenate()
    assert join([]) == ""
    assert join([1, "a", None]) == "1-a-None"
    assert join(["a", "", "b"]) == "a--b"
    assert join((3.5,)) == "3.5"
    assert concatenate(", ")(["x", "y"]) == "x, y"
    values = ["first", 0, None, ""]
    assert pick_first(values) == "first" and pick_last(values) == ""
    assert pick_first([None, 1]) is None and pick_last([1, 0]) == 0
    assert pick_first([]) is None and pick_last([]) is None
    assert pick_first(("t",)) == "t" and pick_last(("u", "v")) == "v"
    assert values == ["first", 0, None, ""]


def test_factories_return_new_named_functions_holding_their_arguments():
    a, b = concatenate("+"), concatenate("+")
    assert a is not b and a(["x", "y"]) == b(["x", "y"]) == "x+y"
    m1, m2 = merge_overlapping_strings(), merge_overlapping_strings()
    assert m1 is not m2
    for fn, name, factory in [(a, "_concat_with_delimiter", "concatenate"), (m1, "_merge_overlapping_strings", "merge_overlapping_strings")]:
        assert fn.__name__ == name
        assert fn.__qualname__ == f"{factory}.<locals>.{name}"
        assert fn.__module__ == MODULE
    for fn in (concatenate, merge_overlapping_strings, pick_first, pick_last, _find_overlap, _get_common_prefix):
        assert fn.__module__ == MODULE
    # Keyword or positional, with the documented defaults.
    assert merge_overlapping_strings(delimiter="/", min_overlap=1, max_window=200)(["ab", "bc"]) == "a/bc"
    assert merge_overlapping_strings("/", 1, 200)(["ab", "bc"]) == "a/bc"


def test_factories_validate_nothing_until_a_value_is_used():
    # A delimiter that is not a string fails at the join, with the host's own error.
    bad_join = concatenate(5)
    with pytest.raises(AttributeError):
        bad_join(["a", "b"])
    with pytest.raises(AttributeError):
        merge_overlapping_strings(5)(["a"])

    # Bounds that are not integers fail at the first adjacent pair only.
    lenient = merge_overlapping_strings(min_overlap=1.5, max_window="200")
    assert lenient(["  one  "]) == "one"
    assert lenient([]) == ""
    with pytest.raises(TypeError):
        lenient(["a", "b"])
    with pytest.raises(TypeError):
        merge_overlapping_strings(min_overlap=None)(["a", "b"])

    # A str subclass delimiter joins like a str; integers of other types are used as integers.
    class Sep(str):
        pass

    assert merge_overlapping_strings(Sep("|"), True, 200)(["ab", "bc"]) == "a|bc"


def test_merger_functions_hold_their_arguments_for_the_collector():
    class Joiner:
        def join(self, pieces):
            return "+".join(pieces)

    joiner = Joiner()
    fn = concatenate(joiner)
    assert fn(["a", "b"]) == "a+b"
    assert joiner in gc.get_referents(fn)
    joiner.fn = fn  # a cycle through the held argument
    alive = weakref.ref(joiner)
    del joiner, fn
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("name", ["min_overlap", "max_window"])
def test_negative_bounds_are_refused(name):
    with pytest.raises(ValueError, match=f"{name} must not be negative, got -1"):
        merge_overlapping_strings(**{name: -1})
    with pytest.raises(ValueError, match=f"{name} must not be negative"):
        _find_overlap("ab", "bc", **{name: -(10**30)})


def test_protected_helpers_refuse_non_strings():
    with pytest.raises(TypeError):
        _find_overlap(b"ab", "bc")
    with pytest.raises(TypeError):
        _get_common_prefix(["a", None])


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda: merge_overlapping_strings(min_overlap=-1),
            RetrievalValueError,
            "min_overlap must not be negative, got -1. Use 0 or a positive integer and retry.",
        ),
        (
            lambda: merge_overlapping_strings(max_window=-(10**30)),
            RetrievalValueError,
            f"max_window must not be negative, got {-(10**30)}. Use 0 or a positive integer and retry.",
        ),
        (
            lambda: _find_overlap("ab", "bc", min_overlap=-1),
            RetrievalValueError,
            "min_overlap must not be negative, got -1. Use 0 or a positive integer and retry.",
        ),
        (
            lambda: _find_overlap(b"ab", "bc"),
            RetrievalTypeError,
            "first_string must be a str, got bytes. Pass a str and retry.",
        ),
        (
            lambda: _find_overlap("ab", None),
            RetrievalTypeError,
            "second_string must be a str, got NoneType. Pass a str and retry.",
        ),
        (
            lambda: _get_common_prefix(["a", None]),
            RetrievalTypeError,
            "every string must be a str, got NoneType. Pass a str and retry.",
        ),
    ],
    ids=["factory-min-overlap", "factory-huge-window", "overlap-min", "first-bytes", "second-none", "prefix-none"],
)
def test_bad_bounds_and_non_strings_raise_the_library_errors(call, error, message):
    # Like every message the library raises: what is wrong, then what to do.
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_merge_of_long_strings_stays_within_the_window():
    long_a = "x" * 1_000_000 + "tail"
    long_b = "tail" + "y" * 1_000_000
    merged = merge_overlapping_strings()([long_a, long_b])
    assert merged == "x" * 1_000_000 + "\n" + long_b


# --- differential test ----------------------------------------------------------------

# Line breaks of every kind the interpreter knows, whitespace that is not a line
# break, non-BMP code points, and letters.
ALPHABET = list(ref.LINE_BREAKS) + ["\r\n", " ", "\t", "\x1f", "\xa0", "\u3000", "\U0001f600", "\U00010348", "é", "a", "b", "c"]


def random_text(rng, max_len):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, max_len)))


def random_values(rng):
    n = rng.randint(0, 5)
    shared = ""
    if rng.random() < 0.5:  # leading lines that every value shares, ended by any break
        shared = "".join(random_text(rng, 4) + rng.choice(["\n", "\r\n", "\r", "\x0c"]) for _ in range(rng.randint(1, 3)))
    values = []
    for _ in range(n):
        if values and rng.random() < 0.1:
            values.append(values[-1])
            continue
        s = random_text(rng, 12)
        if values and rng.random() < 0.6:
            prev = values[-1]
            s = prev[rng.randint(len(shared), len(prev)) :] + s  # overlap the previous value's end
        values.append(shared + s)
    return values


def test_differential_against_plain_rules():
    rng = random.Random(20240605)
    windows = [0, 1, 2, 3, 5, 8, 200, 10**20]
    for _ in range(6000):
        values = random_values(rng)
        min_overlap = rng.choice([0, 1, 1, 2, 3])
        max_window = rng.choice(windows)
        delimiter = rng.choice(["\n", " | ", "", "\u2028"])
        got = merge_overlapping_strings(delimiter, min_overlap, max_window)(values)
        want = ref.merge_strings(values, delimiter, min_overlap, max_window)
        assert got == want, (values, delimiter, min_overlap, max_window)
        assert got.isascii() == want.isascii()
        assert _get_common_prefix(values) == ref.common_prefix(values), values
        if len(values) >= 2:
            a, b = values[0], values[1]
            assert _find_overlap(a, b, min_overlap, max_window) == ref.find_overlap(a, b, min_overlap, max_window)
