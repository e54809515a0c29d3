"""Hostile input at the ensemble retriever: a Python exception or a logged empty result, never a crash.

Each group runs in its own interpreter with the debug memory hooks on, so a
crash is reported as a failed test with its signal (and the last case started,
from stderr). A case names the exception it must raise, must succeed ("ok"),
or only has to end in a Python exception or a result ("any").
"""

from __future__ import annotations

import pytest

from hostile import mismatches, program, run_alone

PRELUDE = r'''
import asyncio, decimal, fractions, gc, json, logging, math, sys
from vexo_core.schema import Chunk
from vexo_retrieval.retriever import EnsembleRetriever as E

logging.disable(logging.CRITICAL)

class Boom(Exception):
    pass

class I:
    def __init__(self, id, score=None):
        self.id = id
        self.score = score

class C:
    """A child answering with make(query)."""
    def __init__(self, make=lambda q: [I('a'), I('b')]):
        self.make = make
    async def retrieve(self, query, **kwargs):
        return self.make(query)

class SyncChild:
    def retrieve(self, query, **kwargs):
        return [I('a')]

class NotCallable:
    retrieve = 5

class RaisingId:
    score = None
    @property
    def id(self):
        raise Boom('id')

class RaisingScore:
    def __init__(self, id):
        self.id = id
    @property
    def score(self):
        raise Boom('score get')
    @score.setter
    def score(self, value):
        raise Boom('score set')

class LeBoom:
    def __le__(self, other):
        raise Boom('le')

class AddBoom:
    def __le__(self, other):
        return False
    def __radd__(self, other):
        raise Boom('add')

class FloatBoom:
    def __le__(self, other):
        return False
    def __float__(self):
        raise Boom('float')

class FalsyBoom:
    def __bool__(self):
        raise Boom('bool')

class LenBoom(list):
    def __len__(self):
        raise Boom('len')

class ClearingChild:
    """Reading its retrieve empties the ensemble's list of children."""
    victim = None
    @property
    def retrieve(self):
        ClearingChild.victim.clear()
        gc.collect()
        async def answer(query, **kwargs):
            return [I('a')]
        return answer

class ClearingId:
    """Reading its id empties the list that holds it."""
    def __init__(self, id, victim):
        self._id, self.victim, self.score = id, victim, None
    @property
    def id(self):
        self.victim.clear()
        gc.collect()
        return self._id

def clearing_list():
    items = []
    items.extend(ClearingId(str(i), items) for i in range(20))
    return items

class BadLogger:
    def error(self, message):
        raise Boom('logger')
    warning = error

def expect(expected, got):
    if got != expected:
        raise AssertionError(f'expected {expected!r}, got {got!r}')
    return got

def arun(coro):
    return asyncio.run(coro)

def retrieve(children, *args, options=None, **kwargs):
    return arun(E(children, **(options or {})).retrieve(*args, **kwargs))

def ensemble_with(**attrs):
    e = E([C(), C()])
    for k, v in attrs.items():
        setattr(e, k, v)
    return e

def nested(depth):
    e = E([C(), C()])
    for _ in range(depth):
        e = E([e, C()])
    return e

'''

CONSTRUCTION = [
    ("weights-objects", "E([C(), C()], weights=[object(), object()])", "TypeError"),
    ("weights-none-inside", "E([C(), C()], weights=[None, 1])", "TypeError"),
    ("weights-nan", "E([C(), C()], weights=[float('nan'), 1.0])", "RetrievalValueError"),
    ("weights-inf", "E([C(), C()], weights=[float('inf'), 1.0])", "RetrievalValueError"),
    ("weights-decimal", "expect([decimal.Decimal('0.5')] * 2, E([C(), C()], weights=[decimal.Decimal(1)] * 2).weights)", "ok"),
    ("weights-fraction", "expect([1 / 3, 2 / 3], E([C(), C()], weights=[fractions.Fraction(1), fractions.Fraction(2)]).weights)", "ok"),
    ("weights-huge-int", "E([C(), C()], weights=[10**400, 1])", "any"),
    ("weights-generator", "E([C(), C()], weights=(w for w in [1, 1]))", "TypeError"),
    ("weights-dict", "E([C(), C()], weights={0: 1, 1: 1})", "RetrievalValueError"),
    ("weights-string", "E([C(), C()], weights='ab')", "TypeError"),
    ("weights-le-raises", "E([C(), C()], weights=[LeBoom(), LeBoom()])", "Boom"),
    ("weights-add-raises", "E([C(), C()], weights=[AddBoom(), AddBoom()])", "TypeError"),
    ("weights-float-raises", "E([C(), C()], weights=[FloatBoom(), FloatBoom()])", "Boom"),
    ("weights-len-raises", "E([C(), C()], weights=LenBoom([1, 1]))", "Boom"),
    ("retrievers-falsy-raises", "E(FalsyBoom())", "Boom"),
    ("retrievers-len-raises", "E(LenBoom([C(), C()]))", "Boom"),
    ("retrievers-generator", "E(c for c in [C(), C()])", "TypeError"),
    ("retrievers-int", "E(5)", "TypeError"),
    ("min-candidate-huge", "expect(10**100, E([C(), C()], min_candidate=10**100).min_candidate)", "ok"),
    ("min-candidate-float-inf", "E([C(), C()], min_candidate=float('inf'))", "RetrievalValueError"),
    ("fusion-none", "E([C(), C()], fusion_fn=None)", "RetrievalTypeError"),
    ("no-arguments", "E()", "TypeError"),
    ("unknown-keyword", "E([C(), C()], weight=[1, 1])", "TypeError"),
    ("normalize-zero-children", "ensemble_with()._validate_and_normalize_weights(None, 0)", "ZeroDivisionError"),
    ("normalize-negative-count", "expect([], ensemble_with()._validate_and_normalize_weights(None, -1))", "ok"),
    ("normalize-float-count", "ensemble_with()._validate_and_normalize_weights(None, 2.0)", "TypeError"),
    ("normalize-huge-count", "ensemble_with()._validate_and_normalize_weights(None, 10**20)", "any"),
    ("normalize-text-count", "ensemble_with()._validate_and_normalize_weights([1, 1], '2')", "RetrievalValueError"),
    ("outputs-none", "expect(None, ensemble_with()._validate_retriever_outputs(None))", "ok"),
    ("outputs-int", "ensemble_with()._validate_retriever_outputs(5)", "TypeError"),
    ("outputs-none-item", "ensemble_with()._validate_retriever_outputs([[None]])", "RetrievalTypeError"),
    ("outputs-str-item", "ensemble_with()._validate_retriever_outputs([['a']])", "RetrievalTypeError"),
    ("outputs-dict", "ensemble_with()._validate_retriever_outputs([{0: I('a')}, {}])", "ok"),
    ("outputs-dict-no-zero", "ensemble_with()._validate_retriever_outputs([{'k': I('a')}])", "KeyError"),
    ("outputs-bad-logger", "ensemble_with(_logger=BadLogger())._validate_retriever_outputs([[I('a')], [Chunk(id='b')]])", "Boom"),
]

RETRIEVAL = [
    ("children-string", "expect([], retrieve('ab', 'q'))", "ok"),
    ("children-dict", "expect([], retrieve({'a': C(), 'b': C()}, 'q'))", "ok"),
    ("child-sync", "expect([], retrieve([SyncChild(), C()], 'q'))", "ok"),
    ("child-not-callable", "expect([], retrieve([NotCallable(), C()], 'q'))", "ok"),
    ("child-returns-int", "expect([], retrieve([C(lambda q: 5), C()], 'q'))", "ok"),
    ("child-returns-none", "expect([], retrieve([C(lambda q: None), C()], 'q'))", "ok"),
    ("child-returns-generator", "expect([], retrieve([C(lambda q: (i for i in [I('a')])), C()], 'q'))", "ok"),
    ("child-returns-tuple", "expect(['a', 'b'], [i.id for i in retrieve([C(lambda q: (I('a'),)), C()], 'q')])", "ok"),
    ("child-returns-dict", "expect([], retrieve([C(lambda q: {0: I('a')}), C()], 'q'))", "ok"),
    ("child-returns-string", "expect([], retrieve([C(lambda q: 'abc'), C()], 'q'))", "ok"),
    ("id-raises", "expect([], retrieve([C(lambda q: [I('a'), RaisingId()]), C()], 'q'))", "ok"),
    ("id-unhashable", "expect([], retrieve([C(lambda q: [I(['a'])]), C()], 'q'))", "ok"),
    ("score-raises", "expect([], retrieve([C(lambda q: [RaisingScore('a')]), C()], 'q'))", "ok"),
    ("score-raises-concat-threshold", "expect([], retrieve([C(lambda q: [RaisingScore('a')]), C()], 'q', threshold=0.1, options={'fusion_fn': 'concat'}))", "ok"),
    ("ids-clear-their-list", "retrieve([C(lambda q: clearing_list()), C()], 'q')", "ok"),
    ("children-cleared-while-asked", "(lambda kids: (setattr(ClearingChild, 'victim', kids), retrieve(kids, 'q')))([C(), ClearingChild(), C()])", "ok"),
    ("fusion-raises", "expect([], retrieve([C(), C()], 'q', options={'fusion_fn': lambda l, **k: (_ for _ in ()).throw(Boom('f'))}))", "ok"),
    ("fusion-returns-none", "expect([], retrieve([C(), C()], 'q', options={'fusion_fn': lambda l, **k: None}))", "ok"),
    ("fusion-returns-int", "expect([], retrieve([C(), C()], 'q', options={'fusion_fn': lambda l, **k: 5}))", "ok"),
    ("fusion-returns-generator", "expect([], retrieve([C(), C()], 'q', options={'fusion_fn': lambda l, **k: iter([1])}))", "ok"),
    ("fusion-returns-string", "retrieve([C(), C()], 'q', options={'fusion_fn': lambda l, **k: 'abc'})", "ok"),
    ("fusion-no-keywords", "expect([], retrieve([C(), C()], 'q', options={'fusion_fn': lambda l: l}))", "ok"),
    ("rank-constant-text", "expect([], retrieve([C(), C()], 'q', options={'rank_constant': 'x'}))", "ok"),
    ("rank-constant-minus-one", "expect([], retrieve([C(), C()], 'q', options={'rank_constant': -1}))", "ok"),
    ("threshold-nan", "expect([], retrieve([C(), C()], 'q', threshold=float('nan')))", "ok"),
    ("threshold-object", "expect([], retrieve([C(), C()], 'q', threshold=object()))", "ok"),
    ("top-k-huge", "retrieve([C(), C()], 'q', top_k=10**30)", "ok"),
    ("top-k-negative", "expect(['a'], [i.id for i in retrieve([C(), C()], 'q', top_k=-1)])", "ok"),
    ("top-k-inf", "expect([], retrieve([C(), C()], 'q', top_k=float('inf')))", "ok"),
    ("top-k-nan", "expect([], retrieve([C(), C()], 'q', top_k=float('nan')))", "ok"),
    ("top-k-true", "expect(['a'], [i.id for i in retrieve([C(), C()], 'q', top_k=True)])", "ok"),
    ("top-k-object", "expect([], retrieve([C(), C()], 'q', top_k=object()))", "ok"),
    ("keyword-self", "retrieve([C(), C()], 'q', self=1)", "TypeError"),
    ("keyword-query", "retrieve([C(), C()], 'q', query='x')", "TypeError"),
    ("keyword-queries-with-batch", "retrieve([C(), C()], ['q'], queries=['x'])", "TypeError"),
    ("batch-empty", "expect([], retrieve([C(), C()], []))", "ok"),
    ("batch-large", "expect(500, len(retrieve([C(), C()], [str(i) for i in range(500)])))", "ok"),
    ("query-object", "retrieve([C(), C()], object())", "ok"),
    ("nested-ensembles", "expect(['a', 'b'], [i.id for i in arun(nested(50).retrieve('q'))])", "ok"),
    ("bad-logger-on-failure", "arun(ensemble_with(_logger=BadLogger(), retrievers=[C(lambda q: 5), C()]).retrieve('q'))", "Boom"),
    ("rank-fusion-missing-query", "arun(ensemble_with().rank_fusion())", "TypeError"),
    ("rank-fusion-bad-top-k", "arun(ensemble_with().rank_fusion('q', top_k=object()))", "TypeError"),
    ("retrievers-replaced-by-none", "expect([], arun(ensemble_with(retrievers=None).retrieve('q')))", "ok"),
    ("weights-replaced-by-int", "expect([], arun(ensemble_with(weights=5).retrieve('q')))", "ok"),
]

GROUPS = {
    "construction": (CONSTRUCTION, "expect(2, len(E([C(), C()]).weights))"),
    "retrieval": (RETRIEVAL, "expect(['a', 'b'], [i.id for i in retrieve([C(), C()], 'q')])"),
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases, sanity = GROUPS[group]
    out = run_py(program(PRELUDE, cases, sanity), flags=("-X", "dev"))
    assert mismatches(out, cases) == []


# --- shapes that once crashed or leaked: one interpreter per case ------------------------------------

ALONE_PRELUDE = PRELUDE + r'''
import warnings, weakref
warnings.simplefilter("ignore", RuntimeWarning)  # coroutines dropped unawaited on purpose

KEPT = [I('a'), I('b')]

def failing_fusion_drift(n=2_000):
    """References to a child's items after n queries whose fusion fails (logged, empty result)."""
    e = E([C(lambda q: KEPT), C(lambda q: [I(['unhashable'])])])
    expect([], arun(e.retrieve('q')))
    before = [sys.getrefcount(x) for x in KEPT]
    async def loop():
        for _ in range(n):
            await e.retrieve('q')
    arun(loop())
    after = [sys.getrefcount(x) for x in KEPT]
    return [a - b for a, b in zip(after, before)]

class Slow:
    async def retrieve(self, query, **kwargs):
        await asyncio.sleep(0)
        return [I('a')]

class SweepingWeight(float):
    """A weight whose division empties every list of such weights, wherever it is."""
    def __truediv__(self, other):
        for held in gc.get_objects():
            if type(held) is list and held and all(type(x) is SweepingWeight for x in held):
                held.clear()
        return float(self) / other

def swept_weights(*weights):
    return E([C() for _ in weights], weights=[SweepingWeight(w) for w in weights]).weights

class SweepingChild:
    """A child whose retrieve is looked up by a property that empties every list of coroutines."""
    def __init__(self, id):
        self.id = id
    @property
    def retrieve(self):
        for held in gc.get_objects():
            if type(held) is list and held and all(asyncio.iscoroutine(x) for x in held):
                held.clear()
        async def answer(query, **kwargs):
            return [I(self.id)]
        return answer

def swept_children():
    e = E([C(lambda q: [I('a')]), SweepingChild('b'), C(lambda q: [I('c')])])
    return [i.id for i in arun(e.retrieve('q'))]

def dropped_cycles(n=1_000):
    async def main():
        first = []
        for i in range(n):
            e = E([Slow(), Slow()])
            e.pending = e.retrieve(Counted('q'))
            q = Counted('q')
            q.coro = E([Slow(), Slow()]).retrieve(q)
            s = Counted('q')
            s.coro = E([Slow(), Slow()]).retrieve(s)
            s.coro.send(None)  # suspended on the gathering of its children
            if i == 0:
                first = [weakref.ref(q), weakref.ref(s)]
        return first
    first = arun(main())
    gc.collect()
    return [ref() is None for ref in first], Counted.live
'''

ALONE = [
    ("weights-restricted-builtins", "expect([0.25, 0.75], restricted('E([C(), C()], weights=[1, 3]).weights', E=E, C=C))", "ok"),
    ("sum-replaced", "with_builtin('sum', lambda *a, **k: 1.0, lambda: E([C(), C()], weights=[1, 3]).weights)", "ok"),
    ("weights-swept-while-scaled", "expect([1 / 6, 2 / 6, 3 / 6], swept_weights(1.0, 2.0, 3.0))", "ok"),
    ("weights-swept-while-shrunk", "expect([0.5, 0.5], swept_weights(1e308, 1e308))", "ok"),
    ("children-swept-while-asked", "expect(['a', 'b', 'c'], swept_children())", "ok"),
    ("failing-fusion-leaks-nothing", "expect([0, 0], failing_fusion_drift())", "ok"),
    ("cycles-collected", "expect(([True, True], 0), dropped_cycles())", "ok"),
]


@pytest.mark.parametrize("case", ALONE, ids=[c[0] for c in ALONE])
def test_each_once_fatal_shape_gives_python_errors(run_py, case):
    assert run_alone(run_py, ALONE_PRELUDE, case, GROUPS["retrieval"][1]) == []
