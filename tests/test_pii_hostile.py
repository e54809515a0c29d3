"""Hostile input at the PII resolver and the PII-aware retriever: odd maps, queries, chunks, stores
and resolvers.

Each group runs in its own interpreter with the debug memory hooks on, so a
crash of the interpreter is reported as a failed test with its signal (and the
last case started, from stderr) instead of taking the session down. A case
names the exception it must raise, must succeed ("ok"), or only has to end in
a Python exception or a result ("any").
"""

from __future__ import annotations

import os

import pytest

from hostile import mismatches, program

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

PRELUDE = r'''
import asyncio, gc, logging, math, sys
sys.path.insert(0, TESTS_DIR)
import pii_reference
from retriever_fixtures import ScriptedStore, ids
from vexo_core.schema import Chunk
from vexo_retrieval.retriever import PIIAwareRetriever as PR
from vexo_retrieval.retriever.pii_resolver import AnonymizationResult, MetadataPIIResolver
from vexo_retrieval.retriever.pii_resolver.base import BasePIIResolver
from vexo_retrieval.retriever.pii_aware_utils import validate_weights, validate_retrieval_params, create_entity_filter

logging.disable(logging.CRITICAL)
R = MetadataPIIResolver()

class Boom(Exception):
    pass

def boom(*args, **kwargs):
    raise Boom("boom")

def go(value):
    if asyncio.iscoroutine(value):
        return asyncio.run(value)
    return value

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

def mask(query, pii_map):
    return go(R.process_query(query, pii_map)).anonymized_query

def same_as_reference(query, pii_map):
    return expect(pii_reference.mask(query, pii_map), mask(query, pii_map))

def raw(**fields):
    """A chunk built without validation: any id, content, score or metadata."""
    base = {"id": "raw", "content": "", "metadata": {}, "score": None}
    base.update(fields)
    return Chunk.model_construct(**base)

def restore(chunk):
    return go(R.deanonymize_chunk(chunk))

class ItemsBoom(dict):
    def items(self):
        raise Boom("items")
    def keys(self):
        raise Boom("keys")

class Triples(dict):
    def items(self):
        return [("a", "b", "c")]

class EqBoomStr(str):
    def __eq__(self, other):
        raise Boom("eq")
    __hash__ = str.__hash__

class Mutating(dict):
    """A map whose keys() empties it while it is being read."""
    def keys(self):
        self.clear()
        gc.collect()
        return super().keys()

class BoolBoom:
    def __bool__(self):
        raise Boom("bool")

def store(answer=None):
    return ScriptedStore(answer if answer is not None else [Chunk(id="c", content="<P1>", metadata={"pii_map": {"<P1>": "Ann"}}, score=0.5)])

def retriever(answer=None, resolver=None, **kw):
    return PR(store(answer), resolver or MetadataPIIResolver(), **kw)

class Resolving(BasePIIResolver):
    """A resolver whose process_query returns `result` (called when callable)."""
    def __init__(self, result):
        self.result = result
    async def process_query(self, query, pii_map, is_masked=False):
        return self.result() if callable(self.result) else self.result
    async def deanonymize_chunk(self, chunk):
        return chunk

def cancelled_store():
    async def answer(call):
        raise asyncio.CancelledError()
    return answer

def cancelled_retrieval():
    try:
        go(retriever(cancelled_store()).retrieve('Ann', pii_map={'Ann': '<P>'}))
    except asyncio.CancelledError:
        return "cancelled"
    raise AssertionError("not cancelled")

def big_map(n):
    return {f"name{i} x": f"<P{i}>" for i in range(n)}

def abandoned():
    r = retriever()
    for _ in range(1000):
        r.retrieve("Ann", pii_map={"Ann": "<P>"})
    gc.collect()
'''

MASKING = [
    ("empty-map", "expect('Ann', mask('Ann', {}))", "ok"),
    ("non-str-key", "mask('Ann', {1: '<P>'})", "TypeError"),
    ("none-key", "mask('Ann', {None: '<P>'})", "TypeError"),
    ("bytes-key", "mask('Ann', {b'Ann': '<P>'})", "TypeError"),
    ("non-str-token-used", "mask('Ann', {'Ann': 5})", "TypeError"),
    ("non-str-token-unused", "expect('Bo', mask('Bo', {'Ann': 5}))", "ok"),
    ("query-int", "mask(5, {'Ann': '<P>'})", "TypeError"),
    ("query-none", "mask(None, {'Ann': '<P>'})", "TypeError"),
    ("map-none", "mask('Ann', None)", "AttributeError"),
    ("map-list", "mask('Ann', [('Ann', '<P>')])", "AttributeError"),
    ("map-items-raise", "mask('Ann', ItemsBoom(Ann='<P>'))", "Boom"),
    ("map-triples", "go(R._anonymize_with_map('Ann', Triples()))", "ValueError"),
    ("map-mutating", "mask('Ann', Mutating(Ann='<P>'))", "any"),
    ("key-eq-raises", "mask('Ann', {EqBoomStr('Ann'): '<P>'})", "ok"),
    ("regex-metacharacters", "same_as_reference('a.b (c) [d] * \\\\1 $0 ^x', {'a.b': '\\\\g<0>', '(c)': '$1', '[d]': '\\\\', '^x': '*'})", "ok"),
    ("empty-entity", "same_as_reference('ab cd', {'': '|'})", "ok"),
    ("surrogates-and-nul", "same_as_reference('\\ud800x \\x00Ann\\x00', {'Ann': '<P>', '\\ud800x': '<S>'})", "ok"),
    ("huge-query", "expect(100_000, mask('Ann ' * 100_000, {'Ann': '<P>'}).count('<P>'))", "ok"),
    ("huge-token", "expect(2_000_002, len(mask('Ann x', {'Ann': 'y' * 2_000_000})))", "ok"),
    ("ten-thousand-entities", "same_as_reference(' '.join(f'name{i} x' for i in range(0, 10_000, 7)), big_map(10_000))", "ok"),
    ("long-entities", "expect('<L>', mask('a' * 5000, {'a' * 5000: '<L>', 'a' * 4999: '<M>'}))", "ok"),
    ("repetitive-text", "same_as_reference('aa ' * 3000, {'aa aa': '<A>', 'a': 'aa', 'aa': '<B>'})", "ok"),
    ("masked-query-any-type", "expect(5, go(R.process_query(5, {'Ann': 1}, is_masked=True)).anonymized_query)", "ok"),
    ("masked-flag-bool-raises", "go(R.process_query('Ann', {'Ann': '<P>'}, is_masked=BoolBoom()))", "Boom"),
]

RESTORING = [
    ("no-metadata-key", "restore(raw(content='<P1>'))", "ok"),
    ("metadata-none", "restore(raw(metadata=None))", "AttributeError"),
    ("map-list", "restore(raw(content='<P1>', metadata={'pii_map': ['<P1>', 'Ann']}))", "AttributeError"),
    ("map-int", "restore(raw(metadata={'pii_map': 5}))", "AttributeError"),
    ("map-items-raise", "restore(raw(metadata={'pii_map': ItemsBoom(a='b')}))", "Boom"),
    ("map-triples", "restore(raw(metadata={'pii_map': Triples(a='b')}))", "ValueError"),
    ("entity-int", "restore(raw(content='<P1>', metadata={'pii_map': {'<P1>': 5}}))", "TypeError"),
    ("token-none", "restore(raw(content='<P1>', metadata={'pii_map': {None: 'Ann'}}))", "TypeError"),
    ("content-bytes", "restore(raw(content=b'<P1>', metadata={'pii_map': {'<P1>': 'Ann'}}))", "TypeError"),
    ("content-none", "restore(raw(content=None, metadata={'pii_map': {'<P1>': 'Ann'}}))", "AttributeError"),
    ("empty-token", "expect('|a|b|', restore(raw(content='ab', metadata={'pii_map': {'': '|'}})).content)", "ok"),
    ("score-string", "restore(raw(content='<P1>', score='high', metadata={'pii_map': {'<P1>': 'Ann'}}))", "Exception"),
    ("not-a-chunk", "restore(object())", "AttributeError"),
    ("huge-map", "expect('v0 v9999', restore(raw(content='<0> <9999>', metadata={'pii_map': {f'<{i}>': f'v{i}' for i in range(10_000)}})).content)", "ok"),
]

CONSTRUCTION = [
    ("store-none", "PR(None, R)", "RetrievalTypeError"),
    ("resolver-none", "PR(store(), None)", "RetrievalValueError"),
    ("resolver-class", "PR(store(), MetadataPIIResolver)", "RetrievalValueError"),
    ("weights-none-items", "PR(store(), R, weights=[None, None])", "TypeError"),
    ("weights-str", "PR(store(), R, weights='ab')", "TypeError"),
    ("weights-generator", "PR(store(), R, weights=(w for w in [1, 1]))", "TypeError"),
    ("weights-nan", "PR(store(), R, weights=[math.nan, 0.5])", "RetrievalValueError"),
    ("weights-inf", "PR(store(), R, weights=[math.inf, 0.5])", "RetrievalValueError"),
    ("weights-huge-ints", "PR(store(), R, weights=[10**400, 10**400])", "OverflowError"),
    ("weights-tiny", "PR(store(), R, weights=[5e-324, 5e-324])", "any"),
    ("rank-constant-huge", "PR(store(), R, rank_constant=10**400)", "ok"),
    ("min-candidate-str", "PR(store(), R, min_candidate='1')", "RetrievalValueError"),
    ("field-object", "PR(store(), R, metadata_entities_field=object())", "ok"),
    ("utils-validate-none", "validate_weights(None)", "TypeError"),
    ("utils-params-none", "validate_retrieval_params(None, None)", "RetrievalValueError"),
    ("utils-filter-empty-field", "create_entity_filter(['a'], '')", "TypeError"),
]

RETRIEVAL = [
    ("query-int", "go(retriever().retrieve(5, pii_map={'Ann': '<P>'}))", "TypeError"),
    ("query-bytes-no-map", "go(retriever().retrieve(b'x'))", "any"),
    ("map-non-str-values", "go(retriever().retrieve('Ann', pii_map={'Ann': 5}))", "TypeError"),
    ("map-list", "go(retriever().retrieve('Ann', pii_map=[1]))", "AttributeError"),
    ("top-k-float", "go(retriever().retrieve('Ann', pii_map={'Ann': '<P>'}, top_k=2.5))", "Exception"),
    ("top-k-negative", "go(retriever().retrieve('Ann', pii_map={'Ann': '<P>'}, top_k=-1))", "any"),
    ("top-k-huge", "go(retriever().retrieve('Ann', pii_map={'Ann': '<P>'}, top_k=10**400))", "any"),
    ("top-k-str", "go(retriever().retrieve('Ann', pii_map={'Ann': '<P>'}, top_k='3'))", "TypeError"),
    ("threshold-str", "go(retriever().retrieve('Ann', threshold='x'))", "TypeError"),
    ("store-none-result", "go(retriever(lambda c: None).retrieve('Ann', pii_map={'Ann': '<P>'}))", "TypeError"),
    ("store-ints", "go(retriever(lambda c: [1, 2]).retrieve('Ann', pii_map={'Ann': '<P>'}))", "AttributeError"),
    ("store-ints-semantic", "go(retriever(lambda c: [1, 2]).retrieve('Ann'))", "any"),
    ("store-raises", "go(retriever(boom).retrieve('Ann', pii_map={'Ann': '<P>'}))", "Boom"),
    ("store-cancelled", "expect('cancelled', cancelled_retrieval())", "ok"),
    ("store-raw-chunks", "go(retriever(lambda c: [raw(id=[1], metadata={'pii_map': 5})]).retrieve('Ann'))", "ok"),
    ("resolver-returns-none", "go(retriever(resolver=Resolving(None)).retrieve('Ann'))", "AttributeError"),
    ("resolver-entities-int", "go(retriever(resolver=Resolving(AnonymizationResult('q', 5))).retrieve('Ann'))", "TypeError"),
    ("resolver-entities-odd", "go(retriever(resolver=Resolving(AnonymizationResult('q', [object()]))).retrieve('Ann'))", "ok"),
    ("resolver-query-int", "go(retriever(resolver=Resolving(AnonymizationResult(5, []))).retrieve('Ann'))", "ok"),
    ("resolver-raises", "go(retriever(resolver=Resolving(boom)).retrieve('Ann'))", "Boom"),
    ("kwargs-clash", "go(retriever().retrieve('Ann', options=None))", "TypeError"),
    ("fusion-bad-lists", "retriever().weighted_reciprocal_rank([[1], [2]])", "AttributeError"),
    ("fusion-three", "retriever().weighted_reciprocal_rank([[], [], []])", "RetrievalValueError"),
    ("batch", "expect(500, len(go(retriever().retrieve([f'Ann {i}' for i in range(500)], pii_map={'Ann': '<P>'}))))", "ok"),
    ("abandoned-coroutines", "abandoned()", "ok"),
]

SANITY = (
    "expect(['Ann'], [c.content for c in go(retriever().retrieve('Ann', pii_map={'Ann': '<P1>'}, top_k=1))])"
)

GROUPS = {"masking": MASKING, "restoring": RESTORING, "construction": CONSTRUCTION, "retrieval": RETRIEVAL}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases = GROUPS[group]
    out = run_py(program(f"TESTS_DIR = {TESTS_DIR!r}\n" + PRELUDE, cases, SANITY), flags=("-X", "dev", "-W", "ignore"))
    assert mismatches(out, cases) == []
