"""Hostile input at every public function of the foundation.

Each group runs in its own interpreter with the debug memory hooks on, so an
interpreter crash is reported as a failed test with its signal (and the last
case started, from stderr) instead of killing the test session. A case either
names the exception it must raise, must succeed ("ok"), or only has to end in
a Python exception or a result ("any").
"""

from __future__ import annotations

import pytest

from hostile import mismatches, program, run_alone

PRELUDE = r'''
import decimal, fractions, gc, itertools, json, logging, math, sys
from operator import attrgetter
from vexo_retrieval.utils.rank_fusion import weighted_reciprocal_rank as wrr, unique_by_key
from vexo_retrieval.utils.fusion import rrf_fusion, concat_fusion, passthrough_fusion, resolve_fusion_fn
from vexo_retrieval.utils.sql_utils import format_sql_query, validate_query
from vexo_retrieval.utils.dict_utils import flatten_str_dict
from vexo_retrieval.schema.media_utils import get_media_metadata, get_image_metadata
from vexo_retrieval.exceptions import RetrievalValueError, RetrievalRuntimeError

logging.disable(logging.CRITICAL)
BIG = 100_000

class Boom(Exception):
    pass

class I:
    def __init__(self, id, score=None):
        self.id = id
        self.score = score

class RaisingId:
    score = None
    @property
    def id(self):
        raise Boom("id")

class HashBoom:
    def __hash__(self):
        raise Boom("hash")

class EqBoom:
    def __hash__(self):
        return 1
    def __eq__(self, other):
        raise Boom("eq")

class Hook:
    """An id whose hashing or comparison runs a callback."""
    def __init__(self, on_hash=None, on_eq=None):
        self.on_hash, self.on_eq = on_hash, on_eq
    def __hash__(self):
        if self.on_hash:
            self.on_hash()
        return 1
    def __eq__(self, other):
        if self.on_eq:
            self.on_eq()
        return self is other

class CallbackId:
    """An item whose id getter runs a callback first."""
    def __init__(self, value, callback):
        self.value, self.callback, self.score = value, callback, None
    @property
    def id(self):
        self.callback()
        return self.value

class CallbackScore:
    """An item whose score setter runs a callback, or raises."""
    def __init__(self, id, callback=None):
        self.id, self.callback = id, callback
    @property
    def score(self):
        return None
    @score.setter
    def score(self, value):
        if self.callback is None:
            raise Boom("setter")
        self.callback()

class FalsyBoom:
    def __bool__(self):
        raise Boom("bool")
    def __len__(self):
        raise Boom("len")

class LenBoom(list):
    def __len__(self):
        raise Boom("len")

class Folded(str):
    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()
    def __hash__(self):
        return hash(self.lower())

class HashBoomStr(str):
    def __hash__(self):
        raise Boom("str hash")

class StripOverride(str):
    def strip(self, *args):
        return "overridden"

class Sneaky:
    """isinstance() consults __class__, which here empties a list."""
    victim = None
    @property
    def __class__(self):
        if Sneaky.victim is not None:
            Sneaky.victim.clear()
            gc.collect()
        return int

class MediaAttr:
    def __init__(self, attr):
        self.get_media_metadata = attr

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

def same(expected, got):
    if got is not expected:
        raise AssertionError("not the same object")
    return got

def raising_gen(n):
    for i in range(n):
        yield I(str(i))
    raise Boom("generator")

# Inputs that mutate what is being fused while it is being read.
def eq_clears_inner():
    inner = []
    inner.extend(I(Hook(on_eq=inner.clear)) for _ in range(50))
    return [inner]

def hash_clears_inner():
    inner = []
    inner.extend(I(Hook(on_hash=inner.clear)) for _ in range(50))
    return [inner]

def id_clears_inner():
    inner = []
    inner.extend(CallbackId(str(i), inner.clear) for i in range(50))
    return [inner]

def id_clears_outer():
    outer = []
    def clear():
        outer.clear()
        gc.collect()
    outer.append([CallbackId(str(i), clear) for i in range(50)])
    outer.append([CallbackId(str(i), clear) for i in range(50)])
    return outer

def id_grows_inner():
    inner = []
    def grow():
        if len(inner) < 500:
            inner.append(I(f"g{len(inner)}"))
    inner.extend(CallbackId(str(i), grow) for i in range(10))
    return [inner]

def id_runs_gc():
    return [[CallbackId(str(i % 7), gc.collect) for i in range(30)]]

def weights_cleared_by_id():
    weights = [1.0, 1.0, 1.0]
    lists = [[CallbackId(str(i), weights.clear) for i in range(5)] for _ in range(3)]
    return lists, weights

def setter_clears_lists():
    outer = []
    def clear():
        for inner in outer:
            inner.clear()
        outer.clear()
        gc.collect()
    outer.append([CallbackScore(str(i), clear) for i in range(20)])
    outer.append([CallbackScore(str(i), clear) for i in range(20)])
    return outer

def key_clears_source():
    source = list(range(100))
    return source, (lambda x: (source.clear(), x)[1])

def reentrant_unique():
    holder = []
    def key(x):
        if x == 2:
            next(holder[0], None)
        return x
    it = unique_by_key([1, 2, 3, 4], key)
    holder.append(it)
    return it

def sneaky_list():
    victim = ["a", "b"] + [Sneaky()] + ["c"] * 50
    Sneaky.victim = victim
    return {"k": victim, "j": ["x"]}

def values_mutating_dict():
    data = {str(i): str(i) for i in range(100)}
    class M:
        def values(self):
            for k in list(data):
                data.clear()
                yield k
    return M()

'''

# (label, expression, expected); expected is "ok", "any" or an exception class name.
WRR = [
    ("none-and-none", "expect([], wrr(None, None))", "ok"),
    ("zero-lists", "expect([], wrr(0, 'weights'))", "ok"),
    ("int-lists", "wrr(5, [1.0])", "any"),
    ("str-lists", "wrr('ab', [1.0, 1.0])", "any"),
    ("dict-lists", "wrr({'a': [I('a')]}, [1.0])", "any"),
    ("weights-none", "wrr([[I('a')]], None)", "any"),
    ("weights-int", "wrr([[I('a')]], 5)", "any"),
    ("weights-generator", "wrr([[I('a')]], (w for w in [1.0]))", "any"),
    ("count-mismatch", "wrr([[I('a')]], [1.0, 2.0])", "RetrievalValueError"),
    ("item-none", "wrr([[None]], [1.0])", "AttributeError"),
    ("item-int", "wrr([[I('a'), 5]], [1.0])", "AttributeError"),
    ("item-str", "wrr([['a']], [1.0])", "AttributeError"),
    ("inner-none", "wrr([None], [1.0])", "any"),
    ("inner-int", "wrr([5], [1.0])", "any"),
    ("inner-generator", "expect([], wrr([iter([I('a')])], [1.0]))", "ok"),
    ("lists-generator", "wrr((l for l in [[I('a')]]), [1.0])", "any"),
    ("lists-falsy-boom", "wrr(FalsyBoom(), [1.0])", "Boom"),
    ("lists-len-boom", "wrr(LenBoom([[I('a')]]), [1.0])", "any"),
    ("id-raises", "wrr([[I('a'), RaisingId()]], [1.0])", "Boom"),
    ("id-unhashable-list", "wrr([[I(['a'])]], [1.0])", "TypeError"),
    ("id-unhashable-dict", "wrr([[I('a')], [I({})]], [1.0, 1.0])", "TypeError"),
    ("id-hash-raises", "wrr([[I(HashBoom())]], [1.0])", "Boom"),
    ("id-eq-raises", "wrr([[I(EqBoom()), I(EqBoom())]], [1.0])", "Boom"),
    ("id-str-hash-raises", "wrr([[I(HashBoomStr('a'))]], [1.0])", "Boom"),
    ("id-is-item", "(lambda x: (setattr(x, 'id', x), expect(1, len(wrr([[x, x]], [1.0])))))(I(None))", "ok"),
    ("weight-str", "wrr([[I('a')]], ['w'])", "TypeError"),
    ("weight-none", "wrr([[I('a')]], [None])", "TypeError"),
    ("weight-complex", "wrr([[I('a')]], [1j], set_scores=True)", "any"),
    ("weight-complex-two", "wrr([[I('a'), I('b')]], [1j])", "any"),
    ("weight-decimal", "wrr([[I('a'), I('b')]], [decimal.Decimal('0.5')], set_scores=True)", "any"),
    ("weight-fraction", "wrr([[I('a'), I('b')]], [fractions.Fraction(1, 3)], set_scores=True)", "any"),
    ("weight-nan", "wrr([[I(c) for c in 'abcdef']], [math.nan], set_scores=True)", "ok"),
    ("weight-inf-mix", "wrr([[I(c) for c in 'abcdef'], [I(c) for c in 'fedcba']], [math.inf, -math.inf], set_scores=True)", "ok"),
    ("weight-huge-int", "wrr([[I('a')]], [10**400])", "OverflowError"),
    ("rank-constant-none", "wrr([[I('a')]], [1.0], None)", "TypeError"),
    ("rank-constant-str", "wrr([[I('a')]], [1.0], '60')", "TypeError"),
    ("rank-constant-huge", "wrr([[I('a')]], [1.0], 10**400)", "any"),
    ("rank-constant-nan", "wrr([[I('a'), I('b')]], [1.0], math.nan)", "ok"),
    ("rank-constant-neg-inf", "wrr([[I('a'), I('b')]], [1.0], -math.inf)", "ok"),
    ("rank-constant-zero-den", "wrr([[I('a')]], [1.0], -1)", "ZeroDivisionError"),
    ("rank-constant-zero-den-float", "wrr([[I('a'), I('b')]], [1.0], -2.0)", "ZeroDivisionError"),
    ("rank-constant-bool", "wrr([[I('a')]], [1.0], True)", "ok"),
    ("set-scores-str", "wrr([[I('a')]], [1.0], 60, 'yes')", "any"),
    ("set-scores-none", "wrr([[I('a')]], [1.0], 60, None)", "any"),
    ("setter-raises", "wrr([[I('a'), CallbackScore('b')]], [1.0], set_scores=True)", "Boom"),
    ("setter-clears-lists", "wrr(setter_clears_lists(), [1.0, 1.0], set_scores=True)", "any"),
    ("eq-clears-inner", "wrr(eq_clears_inner(), [1.0])", "any"),
    ("hash-clears-inner", "wrr(hash_clears_inner(), [1.0])", "any"),
    ("id-clears-inner", "wrr(id_clears_inner(), [1.0], set_scores=True)", "any"),
    ("id-clears-outer", "wrr(id_clears_outer(), [1.0, 1.0])", "any"),
    ("id-grows-inner", "wrr(id_grows_inner(), [1.0])", "any"),
    ("id-runs-gc", "wrr(id_runs_gc(), [1.0], set_scores=True)", "ok"),
    ("id-clears-weights", "wrr(*weights_cleared_by_id())", "any"),
    ("big-distinct", "expect(BIG, len(wrr([[I(i) for i in range(BIG)]], [1.0], set_scores=True)))", "ok"),
    ("big-one-id", "expect(1, len(wrr([[I('same') for _ in range(BIG)]], [1.0])))", "ok"),
    ("big-many-lists", "expect(10, len(wrr([[I(i % 10)] for i in range(BIG)], [0.5] * BIG)))", "ok"),
    ("big-str-subclass", "expect(26, len(wrr([[I(Folded(chr(97 + i % 26))) for i in range(BIG)]], [1.0])))", "ok"),
    ("big-strings", "expect(3, len(wrr([[I('x' * 10**6), I('y' * 10**6), I('x' * 10**6), I('\\x00' * 10**5)]], [1.0])))", "ok"),
    ("same-inner-twice", "(lambda l: wrr([l, l], [1.0, 1.0]))([I('a'), I('b')])", "ok"),
]

RRF = [
    ("none", "expect([], rrf_fusion(None))", "ok"),
    ("int", "rrf_fusion(5)", "any"),
    ("weights-falsy-boom", "rrf_fusion([[I('a')]], weights=FalsyBoom())", "Boom"),
    ("weights-str", "rrf_fusion([[I('a')]], weights='w')", "TypeError"),
    ("weights-count", "rrf_fusion([[I('a')]], weights=[1.0, 2.0])", "RetrievalValueError"),
    ("rank-constant-zero-den", "rrf_fusion([[I('a')]], rank_constant=-1)", "ZeroDivisionError"),
    ("rank-constant-none", "rrf_fusion([[I('a')]], rank_constant=None)", "TypeError"),
    ("unhashable", "rrf_fusion([[I([])]])", "TypeError"),
    ("id-raises", "rrf_fusion([[RaisingId()]])", "Boom"),
    ("setter-raises", "rrf_fusion([[CallbackScore('a')]])", "Boom"),
    ("setter-clears-lists", "rrf_fusion(setter_clears_lists())", "any"),
    ("eq-clears-inner", "rrf_fusion(eq_clears_inner())", "any"),
    ("id-clears-outer", "rrf_fusion(id_clears_outer())", "any"),
    ("generator", "rrf_fusion(l for l in [[I('a')]])", "any"),
    ("positional-extra", "rrf_fusion([[I('a')]], [1.0])", "TypeError"),
    ("big", "expect(BIG, len(rrf_fusion([[I(i) for i in range(BIG)], [I(i) for i in range(BIG - 1, -1, -1)]])))", "ok"),
]

CONCAT = [
    ("none", "concat_fusion(None)", "TypeError"),
    ("int", "concat_fusion(5)", "TypeError"),
    ("inner-none", "concat_fusion([None])", "TypeError"),
    ("item-none", "concat_fusion([[None]])", "AttributeError"),
    ("id-raises", "concat_fusion([[RaisingId()]])", "Boom"),
    ("unhashable", "concat_fusion([[I('a'), I([])]])", "TypeError"),
    ("hash-raises", "concat_fusion([[I(HashBoom())]])", "Boom"),
    ("eq-raises", "concat_fusion([[I(EqBoom())], [I(EqBoom())]])", "Boom"),
    ("generators", "expect(2, len(concat_fusion(iter([iter([I('a'), I('b')]), iter([I('a')])]))))", "ok"),
    ("raising-generator", "concat_fusion([raising_gen(3)])", "Boom"),
    ("eq-clears-inner", "concat_fusion(eq_clears_inner())", "any"),
    ("hash-clears-inner", "concat_fusion(hash_clears_inner())", "any"),
    ("id-clears-inner", "concat_fusion(id_clears_inner())", "any"),
    ("id-clears-outer", "concat_fusion(id_clears_outer())", "any"),
    ("id-grows-inner", "concat_fusion(id_grows_inner())", "any"),
    ("big", "expect(BIG // 2, len(concat_fusion([[I(i % (BIG // 2)) for i in range(BIG)]])))", "ok"),
    ("big-lists", "expect(BIG, len(concat_fusion([[I(i)] for i in range(BIG)])))", "ok"),
]

PASSTHROUGH = [
    ("none", "same(None, passthrough_fusion(None))", "ok"),
    ("object", "(lambda o: same(o, passthrough_fusion(o, weights=FalsyBoom())))(object())", "ok"),
    ("falsy-boom", "(lambda o: same(o, passthrough_fusion(o)))(FalsyBoom())", "ok"),
    ("no-args", "passthrough_fusion()", "TypeError"),
]

UNIQUE = [
    ("creation-reads-nothing", "unique_by_key(None, None) and None", "ok"),
    ("iterable-none", "list(unique_by_key(None, abs))", "TypeError"),
    ("key-none", "list(unique_by_key([1], None))", "TypeError"),
    ("key-raises", "list(unique_by_key([1], lambda x: (_ for _ in ()).throw(Boom('key'))))", "Boom"),
    ("key-unhashable", "list(unique_by_key([1], lambda x: [x]))", "TypeError"),
    ("key-hash-raises", "list(unique_by_key([1], lambda x: HashBoom()))", "Boom"),
    ("key-eq-raises", "list(unique_by_key([1, 2], lambda x: EqBoom()))", "Boom"),
    ("iterable-raises", "list(unique_by_key(raising_gen(3), attrgetter('id')))", "Boom"),
    ("next-after-error", "(lambda it: (next(it, None), next(it, None), next(it, None)))(unique_by_key([1, [2], 3], lambda x: x))", "any"),
    ("key-clears-source", "list(unique_by_key(*key_clears_source()))", "any"),
    ("reentrant", "list(reentrant_unique())", "any"),
    ("infinite-source", "expect(list(range(7)), list(itertools.islice(unique_by_key(itertools.count(), lambda x: x % 7), 7)))", "ok"),
    # Eight keys of one hash: == (and a full collection) runs in both the lookup and the insertion,
    # before and after the seen-set's first resize.
    ("key-with-eq-hooks", "list(unique_by_key(range(8), lambda x: Hook(on_eq=gc.collect)))", "ok"),
    ("abandoned-midway", "(lambda it: (next(it), next(it)))(unique_by_key(iter([I('a'), I('b'), I('c')]), attrgetter('id')))", "ok"),
    ("big", "expect(BIG, len(list(unique_by_key(range(BIG), lambda x: x))))", "ok"),
    ("big-folded", "expect(26, len(list(unique_by_key((Folded(chr(65 + i % 26)) for i in range(BIG)), lambda s: s))))", "ok"),
]

RESOLVE = [
    ("none", "resolve_fusion_fn(None)", "RetrievalTypeError"),
    ("int", "resolve_fusion_fn(5)", "RetrievalTypeError"),
    ("bytes", "resolve_fusion_fn(b'rrf')", "RetrievalTypeError"),
    ("unknown", "resolve_fusion_fn('nope')", "RetrievalValueError"),
    ("huge-name", "resolve_fusion_fn('x' * 10**6)", "RetrievalValueError"),
    ("nul-name", "resolve_fusion_fn('rrf\\x00')", "RetrievalValueError"),
    ("surrogate-name", "resolve_fusion_fn('\\ud800')", "RetrievalValueError"),
    ("str-hash-raises", "resolve_fusion_fn(HashBoomStr('rrf'))", "any"),
    ("folded-name", "resolve_fusion_fn(Folded('RRF'))", "any"),
    ("callable-object", "(lambda f: same(f, resolve_fusion_fn(f)))(type('C', (), {'__call__': lambda s: 1})())", "ok"),
    ("no-args", "resolve_fusion_fn()", "TypeError"),
]

FORMAT_SQL = [
    ("none", "format_sql_query(None)", "any"),
    ("int", "format_sql_query(5)", "any"),
    ("bytes", "format_sql_query(b'```sql SELECT 1```')", "any"),
    ("strip-override", "format_sql_query(StripOverride('  ```sql x```  '))", "any"),
    ("huge", "expect(10**7, len(format_sql_query('```sql\\n' + 'x' * 10**7 + '\\n```')))", "ok"),
    ("backquotes", "format_sql_query('`' * 10**6)", "ok"),
    ("surrogates", "format_sql_query('\\ud800' * 1000)", "any"),
    ("no-args", "format_sql_query()", "TypeError"),
]

VALIDATE = [
    ("none", "validate_query(None)", "any"),
    ("int", "validate_query(5)", "any"),
    ("bytes", "validate_query(b'SELECT 1')", "any"),
    ("dialect-object", "validate_query('SELECT 1', object())", "any"),
    ("dialect-int", "validate_query('SELECT 1', 5)", "any"),
    ("deep-parens", "validate_query('SELECT ' + '(' * 3000 + '1' + ')' * 3000)", "any"),
    ("bad-huge", "validate_query('SELEC ' + 'x, ' * 100000)", "RetrievalValueError"),
    ("surrogate", "validate_query('SELECT \\ud800 FROM')", "any"),
    ("nul", "validate_query('SELECT \\x00 FROM')", "any"),
]

FLATTEN = [
    ("none", "flatten_str_dict(None)", "any"),
    ("list", "flatten_str_dict(['a'])", "any"),
    ("str", "flatten_str_dict('abc')", "any"),
    ("values-int", "flatten_str_dict(type('M', (), {'values': lambda s: 5})())", "any"),
    ("values-raises", "flatten_str_dict(type('M', (), {'values': lambda s: (_ for _ in ()).throw(Boom('values'))})())", "Boom"),
    ("values-iter-raises", "flatten_str_dict(type('M', (), {'values': lambda s: raising_gen(2)})())", "Boom"),
    ("values-mutate-dict", "flatten_str_dict(values_mutating_dict())", "any"),
    ("sneaky-class", "flatten_str_dict(sneaky_list())", "any"),
    ("self-referencing", "(lambda d: (d.__setitem__('self', d), flatten_str_dict(d)))({'a': 'b'})", "ok"),
    ("big-dict", "expect(BIG, len(flatten_str_dict({i: str(i) for i in range(BIG)})))", "ok"),
    ("big-list", "expect(BIG, len(flatten_str_dict({'k': ['s'] * BIG})))", "ok"),
    ("big-list-late-int", "expect([], flatten_str_dict({'k': ['s'] * BIG + [1]}))", "ok"),
]

MEDIA = [
    ("media-none", "get_media_metadata(None)", "AttributeError"),
    ("image-int", "get_image_metadata(5)", "AttributeError"),
    ("attr-not-callable", "get_media_metadata(MediaAttr(5))", "TypeError"),
    ("attr-raises", "get_image_metadata(MediaAttr(lambda t: (_ for _ in ()).throw(Boom('media'))))", "Boom"),
    ("odd-media-type", "(lambda o: same(o, get_media_metadata(MediaAttr(lambda t: t), o)))(object())", "ok"),
    ("no-args", "get_image_metadata()", "TypeError"),
]

ERRORS = [
    ("value-none", "RetrievalValueError(None)", "any"),
    ("value-object", "RetrievalValueError(object())", "any"),
    ("value-many-args", "RetrievalValueError(*range(1000))", "any"),
    ("runtime-debug-info-object", "RetrievalRuntimeError('m', debug_info=object())", "any"),
]

GROUPS = {
    "weighted_reciprocal_rank": (WRR, "expect(['b', 'a', 'c'], [x.id for x in wrr([[I('a'), I('b')], [I('b'), I('c')]], [0.7, 0.3])])"),
    "rrf_fusion": (RRF, "expect(['b', 'a', 'c'], [x.id for x in rrf_fusion([[I('a'), I('b')], [I('b'), I('c')]])])"),
    "concat_fusion": (CONCAT, "expect(['a', 'b', 'c'], [x.id for x in concat_fusion([[I('a'), I('b')], [I('b'), I('c')]])])"),
    "passthrough_fusion": (PASSTHROUGH, "expect([[1]], passthrough_fusion([[1]]))"),
    "unique_by_key": (UNIQUE, "expect([1, 2], list(unique_by_key([1, 2, 3, 4], lambda x: x % 2)))"),
    "resolve_fusion_fn": (RESOLVE, "same(rrf_fusion, resolve_fusion_fn('rrf'))"),
    "format_sql_query": (FORMAT_SQL, "expect('SELECT 1', format_sql_query('```sql\\nSELECT 1\\n```'))"),
    "validate_query": (VALIDATE, "expect(None, validate_query('SELECT 1'))"),
    "flatten_str_dict": (FLATTEN, "expect(['a', 'b'], flatten_str_dict({'x': 'a', 'y': ['b']}))"),
    "media_accessors": (MEDIA, "expect([7], get_image_metadata(MediaAttr(lambda t: [7])))"),
    "errors": (ERRORS, "expect('m', RetrievalValueError('m').message)"),
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases, sanity = GROUPS[group]
    out = run_py(program(PRELUDE, cases, sanity), flags=("-X", "dev"))
    assert mismatches(out, cases) == []


# --- shapes that once took the interpreter down or leaked: one interpreter per case -----------------

ALONE_PRELUDE = PRELUDE + r'''
import time

class Collide:
    """A key whose hash every key shares, and whose == lets other threads run."""
    def __init__(self, v):
        self.v = v
    def __hash__(self):
        return 1
    def __eq__(self, other):
        time.sleep(0)
        return isinstance(other, Collide) and self.v == other.v

def shared_by_threads(n=40, threads=8):
    """One unique_by_key iterator drained by several threads at once: what they got, together."""
    it = unique_by_key(range(n), lambda x: Collide(x % (n // 2)))
    got, errors = [], []
    def worker():
        while True:
            try:
                got.append(next(it))
            except StopIteration:
                return
            except ValueError as e:
                if str(e) != "generator already executing":
                    errors.append(e)
                    return
            except BaseException as e:
                errors.append(e)
                return
    sys.setswitchinterval(1e-5)
    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]
    return sorted(got)

def eq_calls_next(times):
    """Keys whose == calls next() on the iterator that compares them."""
    holder, seen = [], []
    class Key(Collide):
        __hash__ = Collide.__hash__
        def __eq__(self, other):
            if holder and len(seen) < times:
                seen.append(outcome(lambda: next(holder[0])))
            return self.v == other.v
    it = unique_by_key(range(40), Key)
    holder.append(it)
    return list(it), sorted(set(seen))

def key_drains_iterator():
    holder = []
    def key(x):
        if x == 0:
            list(holder[0])
        return x
    it = unique_by_key(range(5), key)
    holder.append(it)
    return list(it)

NAN_LISTS = [[I(c) for c in "abcdef"], [I(c) for c in "fedcba"]]

def unique_state(it):
    """The list the collector shows of a unique_by_key iterator: its state."""
    (state,) = [r for r in gc.get_referents(it) if type(r) is list]
    return state

def tampered(change, started):
    """A unique_by_key iterator whose state host code changed, then drained."""
    it = unique_by_key([1, 2, 3], lambda x: x)
    if started:
        next(it)
    change(unique_state(it))
    return list(it)

def iter_clears_state(keep_slot=False):
    """unique_by_key over an iterable whose __iter__ empties the iterator's state,
    or puts in its iterator slot an object that empties it when dropped."""
    holder = []
    class Dropper:
        def __init__(self, state):
            self.state = state
        def __del__(self):
            self.state.clear()
    class Source:
        def __iter__(self):
            state = unique_state(holder[0])
            if keep_slot:
                state[2] = Dropper(state)
            else:
                state.clear()
            return iter([1, 2, 2, 3])
    holder.append(unique_by_key(Source(), lambda x: x))
    return list(holder[0])

class W(float):
    """A weight the sweeps below can tell from any other number."""

def sweep(wanted):
    """Empties every list whose items all pass `wanted`: the lists a fusion keeps of its own included."""
    for held in gc.get_objects():
        if type(held) is list and held and all(wanted(x) for x in held):
            held.clear()

def swept_fusion(weights, wanted):
    """A fusion whose first id read sweeps the lists of numbers like its weights and scores."""
    first = CallbackId('a', lambda: sweep(wanted))
    fused = wrr([[first, I('b')], [I('b'), I('c')], [I('c')]], list(weights), set_scores=True)
    return [(x.id, round(float(x.score), 6)) for x in fused]

def plain_fusion(weights):
    fused = wrr([[I('a'), I('b')], [I('b'), I('c')], [I('c')]], list(weights), set_scores=True)
    return [(x.id, round(float(x.score), 6)) for x in fused]

SWEEPS = {
    "weights": ((W(1.0), W(2.0), W(3.0)), lambda x: type(x) is W),
    "host-scores": ((fractions.Fraction(1), fractions.Fraction(2), fractions.Fraction(3)),
                    lambda x: type(x) in (fractions.Fraction, float)),
}

def shown(fused):
    return [(x.id, math.isnan(x.score)) for x in fused]

def nan_fusion():
    """A fusion whose scores the host sorts (NaN has no order in doubles)."""
    return shown(wrr(NAN_LISTS, [math.nan, 1.0], set_scores=True))

A, B = I("a"), I("b")
FAILING = [
    lambda: wrr([[A, B], [I(["unhashable"])]], [1.0, 1.0]),
    lambda: wrr([[A, B], [I(HashBoom())]], [1.0, 1.0]),
    lambda: wrr([[A, I(EqBoom())], [B, I(EqBoom())]], [1.0, 1.0]),
    lambda: wrr([[A, B]], [1.0], -2),
    lambda: wrr([[A, B]], [decimal.Decimal(1)], 0.5),
    lambda: wrr(iter([[A, B], iter([I([])])]), [1.0, 1.0]),
    lambda: rrf_fusion([[A, B], [I({})]]),
]

def reference_drift(n=10_000):
    """References to the items a failing fusion had counted, after n failing calls."""
    for call in FAILING:
        if outcome(call) == "returned":
            raise AssertionError("a fusion that must fail returned")
    before = sys.getrefcount(A), sys.getrefcount(B)
    for i in range(n):
        try:
            FAILING[i % len(FAILING)]()
        except Exception:
            pass
    return sys.getrefcount(A) - before[0], sys.getrefcount(B) - before[1]
'''

ALONE = [
    ("unique-shared-by-threads", "expect(list(range(20)), shared_by_threads())", "ok"),
    ("unique-eq-calls-next-once", "expect((list(range(40)), ['ValueError: generator already executing']), eq_calls_next(1))", "ok"),
    ("unique-eq-calls-next-often", "expect((list(range(40)), ['ValueError: generator already executing']), eq_calls_next(10**6))", "ok"),
    ("unique-key-drains-iterator", "key_drains_iterator()", "ValueError"),
    ("unique-state-cleared", "tampered(list.clear, False)", "RuntimeError"),
    ("unique-state-cleared-midway", "tampered(list.clear, True)", "RuntimeError"),
    ("unique-state-seen-not-a-set", "tampered(lambda s: s.__setitem__(3, [1]), True)", "RuntimeError"),
    ("unique-state-seen-frozen", "tampered(lambda s: s.__setitem__(3, frozenset()), True)", "RuntimeError"),
    ("unique-state-cleared-by-iter", "iter_clears_state()", "RuntimeError"),
    ("unique-state-cleared-by-dropped-slot", "iter_clears_state(keep_slot=True)", "RuntimeError"),
    ("fusion-weights-swept-while-ids-read",
     "expect(plain_fusion(SWEEPS['weights'][0]), swept_fusion(*SWEEPS['weights']))", "ok"),
    ("fusion-host-scores-swept-while-ids-read",
     "expect(plain_fusion(SWEEPS['host-scores'][0]), swept_fusion(*SWEEPS['host-scores']))", "ok"),
    ("sorted-replaced", "with_builtin('sorted', lambda *a, **k: [10**6, -1], nan_fusion)", "ok"),
    ("range-replaced", "with_builtin('range', lambda n: [10**6] * n, nan_fusion)", "ok"),
    ("restricted-builtins", "expect(nan_fusion(), shown(restricted('wrr(L, [nan, 1.0], set_scores=True)', wrr=wrr, L=NAN_LISTS, nan=math.nan)))", "ok"),
    ("restricted-builtins-rrf", "expect(nan_fusion(), shown(restricted('rrf(L, weights=[nan, 1.0])', rrf=rrf_fusion, L=NAN_LISTS, nan=math.nan)))", "ok"),
    ("failing-fusion-leaks-nothing", "expect((0, 0), reference_drift())", "ok"),
]


@pytest.mark.parametrize("case", ALONE, ids=[c[0] for c in ALONE])
def test_each_once_fatal_shape_gives_python_errors(run_py, case):
    assert run_alone(run_py, ALONE_PRELUDE, case, GROUPS["weighted_reciprocal_rank"][1]) == []
