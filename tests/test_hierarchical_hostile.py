"""Hostile input at the hierarchical retriever and its configuration: Python exceptions, never a crash.

Each group runs in its own interpreter with the debug memory hooks on (see
test_ensemble_hostile for the scheme). Configurations that validation would
refuse are built with pydantic's model_construct or by assignment, which skip
validation, to reach the retriever's own code.
"""

from __future__ import annotations

import pytest

from hostile import mismatches, program, run_alone

PRELUDE = r'''
import asyncio, gc, json, logging, sys
from pydantic import ValidationError
from vexo_core.schema import Chunk
from vexo_retrieval.retriever.hierarchical_retriever import (
    ConstraintMode, HierarchicalRetriever as H, HierarchicalRetrieverConfig as Config, LevelConfig as Level)

logging.disable(logging.CRITICAL)

class Boom(Exception):
    pass

class I:
    def __init__(self, id, score=None):
        self.id = id
        self.score = score

class R:
    """A level retriever answering with make(query)."""
    def __init__(self, make=lambda q: [I('a', 0.9), I('b', 0.5)]):
        self.make = make
    async def retrieve(self, query, **kwargs):
        return self.make(query)

class SyncR:
    def retrieve(self, query, **kwargs):
        return [I('a', 0.5)]

class RaisingId:
    score = 0.5
    @property
    def id(self):
        raise Boom('id')

class RaisingScore:
    id = 'a'
    @property
    def score(self):
        raise Boom('score')

class NegBoom:
    def __neg__(self):
        raise Boom('neg')

class ClearingId:
    """Reading its id empties the list that holds it."""
    def __init__(self, id, victim):
        self._id, self.victim, self.score = id, victim, 0.5
    @property
    def id(self):
        self.victim.clear()
        gc.collect()
        return self._id

def clearing_list():
    items = []
    items.extend(ClearingId(str(i), items) for i in range(20))
    return items

class EqBoom:
    def __hash__(self):
        return 1
    def __eq__(self, other):
        raise Boom('eq')

class StrBoom:
    def __format__(self, spec):
        raise Boom('format')
    def __repr__(self):
        raise Boom('repr')

def expect(expected, got):
    if got != expected:
        raise AssertionError(f'expected {expected!r}, got {got!r}')
    return got

def arun(coro):
    return asyncio.run(coro)

def level(name='doc', retriever=None, **fields):
    values = {'name': name, 'retriever': retriever if retriever is not None else R(), 'top_k': 5, 'filter_key': 'k'}
    values.update(fields)
    return Level(**values)

def two_levels(**second):
    return H(Config(levels=[level('doc'), level('chunk', **second)]))

def mutated(change, *levels):
    """A valid retriever whose configuration is then changed without validation."""
    h = H(Config(levels=list(levels) or [level('doc'), level('chunk', constrain_by='previous')]))
    change(h.config)
    return h

def retrieve(h, *args, **kwargs):
    return arun(h.retrieve(*args, **kwargs))

def one(make, **fields):
    return H(Config(levels=[level('doc', R(make), **fields)]))

def sort(items, limit=10):
    return one(lambda q: [])._stable_sort_and_limit(items, limit)

'''

CONFIG = [
    ("constrain-by-list", "level(constrain_by=['previous'])", "ValidationError"),
    ("constrain-by-dict", "level(constrain_by={})", "ValidationError"),
    ("constrain-by-bytes", "level(constrain_by=b'previous')", "ValidationError"),
    ("constrain-by-eq-raises", "level(constrain_by=EqBoom())", "any"),
    ("constrain-by-unprintable", "level(constrain_by=StrBoom())", "any"),
    ("constrain-by-str-subclass", "expect(ConstraintMode.ALL, level(constrain_by=type('S', (str,), {})('all')).constrain_by)", "ok"),
    ("top-k-float", "level(top_k=2.5)", "ValidationError"),
    ("top-k-huge", "expect(10**30, level(top_k=10**30).top_k)", "ok"),
    ("top-k-bool", "level(top_k=True)", "any"),
    ("threshold-nan", "level(score_threshold=float('nan'))", "ok"),
    ("name-none", "level(name=None)", "ValidationError"),
    ("levels-none", "Config(levels=None)", "ValidationError"),
    ("levels-of-ints", "Config(levels=[1, 2])", "ValidationError"),
    ("levels-generator", "Config(levels=(level(str(i)) for i in range(3)))", "ok"),
    ("levels-many", "expect(5000, len(Config(levels=[level(str(i)) for i in range(5000)]).levels))", "ok"),
    ("final-top-k-text", "Config(levels=[level()], final_top_k='x')", "ValidationError"),
    ("output-level-list", "Config(levels=[level()], output_level=['doc'])", "ValidationError"),
    ("config-positional", "Config([level()])", "TypeError"),
    ("validate-config-on-construct", "Config.model_construct(levels=None).validate_config()", "TypeError"),
    ("validate-config-unhashable-names", "Config.model_construct(levels=[Level.model_construct(name=[])], output_level=None).validate_config()", "TypeError"),
    ("validate-constrain-by-directly", "Level.validate_constrain_by(object())", "RetrievalValueError"),
    ("retriever-none-config", "H(None)", "RetrievalTypeError"),
    ("retriever-no-config", "H()", "TypeError"),
]

RETRIEVAL = [
    ("query-object", "retrieve(one(lambda q: [I('a', 0.5)]), object())", "ok"),
    ("query-list-of-none", "retrieve(one(lambda q: [I('a', 0.5)]), [None])", "RetrievalValueError"),
    ("level-returns-int", "retrieve(one(lambda q: 5), 'q')", "TypeError"),
    ("level-returns-none", "retrieve(one(lambda q: None), 'q')", "TypeError"),
    ("level-returns-generator", "retrieve(one(lambda q: (i for i in [I('a', 0.5)])), 'q')", "TypeError"),
    ("level-returns-dict", "retrieve(one(lambda q: {'a': 1}), 'q')", "AttributeError"),
    ("level-returns-tuple", "expect(['a'], [i.id for i in retrieve(one(lambda q: (I('a', 0.5),)), 'q')])", "ok"),
    ("level-sync", "retrieve(H(Config(levels=[level('doc', SyncR())])), 'q')", "TypeError"),
    ("level-not-a-retriever", "retrieve(H(Config(levels=[level('doc', 42)])), 'q')", "AttributeError"),
    ("id-raises", "retrieve(one(lambda q: [RaisingId()]), 'q')", "Boom"),
    ("score-raises", "retrieve(one(lambda q: [RaisingScore()]), 'q')", "Boom"),
    ("score-negation-raises", "retrieve(one(lambda q: [I('a', NegBoom())]), 'q')", "Boom"),
    ("score-text-threshold", "retrieve(one(lambda q: [I('a', 'x')], score_threshold=0.5), 'q')", "TypeError"),
    ("ids-clear-their-list", "retrieve(one(lambda q: clearing_list()), 'q')", "ok"),
    ("ids-unhashable-all", "retrieve(H(Config(levels=[level('doc', R(lambda q: [I(['x'], 0.5)])), level('c', constrain_by='all')])), 'q')", "TypeError"),
    ("ids-unhashable-previous", "retrieve(H(Config(levels=[level('doc', R(lambda q: [I(['x'], 0.5)])), level('c', constrain_by='previous')])), 'q')", "any"),
    ("ids-none-previous", "retrieve(H(Config(levels=[level('doc', R(lambda q: [I(None, 0.5)])), level('c', constrain_by='previous')])), 'q')", "any"),
    ("levels-replaced-by-none", "retrieve(mutated(lambda c: setattr(c, 'levels', None)), 'q')", "TypeError"),
    ("levels-emptied", "retrieve(mutated(lambda c: c.levels.clear()), 'q')", "IndexError"),
    ("levels-of-ints", "retrieve(mutated(lambda c: setattr(c, 'levels', [1, 2])), 'q')", "AttributeError"),
    ("output-level-unknown", "expect([], retrieve(mutated(lambda c: setattr(c, 'output_level', 'nowhere')), 'q'))", "ok"),
    ("output-level-unhashable", "retrieve(mutated(lambda c: setattr(c, 'output_level', ['doc'])), 'q')", "TypeError"),
    ("final-top-k-text", "retrieve(mutated(lambda c: setattr(c, 'final_top_k', 'x')), 'q')", "TypeError"),
    ("final-top-k-negative", "expect(['a'], [i.id for i in retrieve(mutated(lambda c: setattr(c, 'final_top_k', -1)), 'q')])", "ok"),
    ("level-top-k-text", "retrieve(mutated(lambda c: setattr(c.levels[0], 'top_k', 'x')), 'q')", "TypeError"),
    ("level-top-k-huge", "retrieve(mutated(lambda c: setattr(c.levels[0], 'top_k', 10**30)), 'q')", "ok"),
    ("level-name-unhashable", "retrieve(mutated(lambda c: setattr(c.levels[0], 'name', [])), 'q')", "TypeError"),
    ("level-threshold-text", "retrieve(mutated(lambda c: setattr(c.levels[0], 'score_threshold', 'x')), 'q')", "TypeError"),
    ("constrain-by-plain-string", "retrieve(mutated(lambda c: setattr(c.levels[1], 'constrain_by', 'previous')), 'q')", "ok"),
    ("constrain-by-int", "retrieve(mutated(lambda c: setattr(c.levels[1], 'constrain_by', 5)), 'q')", "ok"),
    ("constrain-by-eq-raises", "retrieve(mutated(lambda c: setattr(c.levels[1], 'constrain_by', EqBoom())), 'q')", "Boom"),
    ("filter-key-none", "retrieve(mutated(lambda c: setattr(c.levels[1], 'filter_key', None)), 'q')", "any"),
    ("level-keyword-clash", "retrieve(two_levels(), 'q', level=1)", "TypeError"),
    ("constraint-ids-text-index", "two_levels(constrain_by='previous')._determine_constraint_ids(level(constrain_by='previous'), '1', {})", "TypeError"),
    ("constraint-ids-beyond", "two_levels()._determine_constraint_ids(level(constrain_by='previous'), 5, {})", "IndexError"),
    ("constraint-ids-beyond-all", "expect([], two_levels()._determine_constraint_ids(level(constrain_by='all'), 5, {}))", "ok"),
    ("constraint-ids-none-results", "two_levels()._determine_constraint_ids(level(constrain_by='all'), 1, None)", "AttributeError"),
    ("filter-object-base", "two_levels()._build_level_filter(object(), level(), ['a'])", "any"),
    ("filter-text-ids", "two_levels()._build_level_filter(None, level(), 'ab')", "any"),
    ("sort-none", "sort(None)", "TypeError"),
    ("sort-limit-none", "expect(1, len(sort([I('a', 0.5)], None)))", "ok"),
    ("sort-limit-text", "sort([I('a', 0.5)], 'x')", "TypeError"),
    ("sort-generator", "expect(['b', 'a'], [i.id for i in sort(i for i in [I('a', 0.1), I('b', 0.9)])])", "ok"),
    ("sort-mixed-ids", "sort([I(1, 0.5), I('a', 0.5)])", "TypeError"),
    ("sort-mixed-scores", "sort([I('a', 'x'), I('b', 0.5)])", "TypeError"),
    ("sort-large", "expect(5, len(sort([I(str(i % 97), (i * 7919 % 1000) / 1000) for i in range(100000)], 5)))", "ok"),
    ("retrieve-level-missing-arguments", "arun(two_levels()._retrieve_level())", "TypeError"),
]

GROUPS = {
    "configuration": (CONFIG, "expect(ConstraintMode.PREVIOUS, level(constrain_by='previous').constrain_by)"),
    "retrieval": (RETRIEVAL, "expect(['a', 'b'], [i.id for i in retrieve(two_levels(constrain_by='previous'), 'q')])"),
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases, sanity = GROUPS[group]
    out = run_py(program(PRELUDE, cases, sanity), flags=("-X", "dev"))
    assert mismatches(out, cases) == []


# --- shapes that once crashed: one interpreter per case ----------------------------------------------

ALONE_PRELUDE = PRELUDE + r'''
import fractions

class Leaf:
    async def retrieve(self, query, **kwargs):
        await asyncio.sleep(0)
        return [I('a', 0.5)]

def nested(depth):
    """Retrievers nested `depth` deep: each level's retriever is the next hierarchy."""
    r = Leaf()
    for _ in range(depth):
        r = H(Config(levels=[level('doc', r)]))
    return r

FRACTIONS = [I('b', fractions.Fraction(1, 3)), I('a', fractions.Fraction(1, 2)), I('c', None)]

def host_sorted():
    """A sort the host has to do (scores that are not plain floats)."""
    return [i.id for i in sort(FRACTIONS)]

class Emptying(str):
    """A keyword name whose comparison empties every dict that holds it, and so frees its neighbours."""
    def __eq__(self, other):
        for holder in gc.get_referrers(self):
            if isinstance(holder, dict):
                holder.clear()
        return False
    __hash__ = str.__hash__

class FreshId:
    """Its id is a new string at every read, so only the lists that took it hold it."""
    def __init__(self, id, score):
        self._id, self.score = id, score
    @property
    def id(self):
        return 'zz' + self._id

class SweepingId(FreshId):
    """Reading its id empties every list of such ids, wherever it is."""
    @property
    def id(self):
        for held in gc.get_objects():
            if type(held) is list and held and all(type(x) is str and x.startswith('zz') for x in held):
                held.clear()
        return 'zz' + self._id

def swept_sort():
    return [i._id for i in sort([FreshId(str(n), 0.5) for n in (3, 1, 2)] + [SweepingId('0', 0.5)])]

def emptied_keywords():
    return retrieve(one(lambda q: [I('a', 0.5)]), 'q', **{Emptying('a'): 1, 'b': [object()], 'c': [object()]})
'''

ALONE = [
    ("nested-deeply", "retrieve(nested(10_000), 'q')", "RecursionError"),
    ("nested-deeply-small-stack", "in_thread(lambda: retrieve(nested(10_000), 'q'))", "RecursionError"),
    ("nested-within-the-limit-small-stack", "expect(['a'], [i.id for i in in_thread(lambda: retrieve(nested(50), 'q'))])", "ok"),
    ("sorted-replaced", "with_builtin('sorted', lambda *a, **k: [10**6, -1], host_sorted)", "ok"),
    ("range-replaced", "with_builtin('range', lambda n: [10**6] * n, host_sorted)", "ok"),
    ("restricted-builtins",
     "expect(host_sorted(), [i.id for i in restricted('h._stable_sort_and_limit(items, 10)', h=one(lambda q: []), items=FRACTIONS)])",
     "ok"),
    ("keywords-emptied-while-handed-on", "emptied_keywords()", "RuntimeError"),
    ("sort-keys-swept-while-read", "expect(['0', '1', '2', '3'], swept_sort())", "ok"),
]


@pytest.mark.parametrize("case", ALONE, ids=[c[0] for c in ALONE])
def test_each_once_fatal_shape_gives_python_errors(run_py, case):
    assert run_alone(run_py, ALONE_PRELUDE, case, GROUPS["retrieval"][1]) == []
