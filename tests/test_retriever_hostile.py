"""Hostile input at the retrievers: wrong stores, odd queries and keywords, bad stores.

Each group runs in its own interpreter with the debug memory hooks on, so a
crash of the interpreter is reported as a failed test with its signal (and the
last case started, from stderr) instead of taking the session down. A case
names the exception it must raise, must succeed ("ok"), or only has to end in
a Python exception or a result ("any").
"""

from __future__ import annotations

import os

import pytest

from hostile import mismatches, program, run_alone

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

PRELUDE = r'''
import asyncio, gc, json, logging, math, sys
sys.path.insert(0, TESTS_DIR)
from retriever_fixtures import ABSENT, FakeInvoker, ScriptedStore, ids, memory_store, scored
from vexo_core.schema import Chunk
from vexo_datastore.core.filters import eq
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_inference.schema.attachment import Attachment
from vexo_retrieval.retriever import (
    FulltextRetriever as FT, HybridRetriever as HY, MultimodalVectorRetriever as MM,
    ParentDocumentRetriever as PD, VectorRetriever as VR,
)
from vexo_retrieval.retriever.retriever import BaseRetriever
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever

logging.disable(logging.CRITICAL)
N = 2_000

class Boom(Exception):
    pass

def boom(*args, **kwargs):
    raise Boom("boom")

def go(value):
    """Await a coroutine on a fresh loop; anything else is already the result."""
    if asyncio.iscoroutine(value):
        return asyncio.run(value)
    return value

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

def same(expected, got):
    if got is not expected:
        raise AssertionError("not the same object")
    return got

REAL = memory_store()
REAL_MM = memory_store(multimodal=True)

def scripted(answer=None, caps=("vector", "fulltext", "hybrid"), em=None):
    return ScriptedStore(answer if answer is not None else scored(0.9, 0.4), capabilities=caps, em_invoker=em)

def mm(answer=None):
    return MM(scripted(answer, caps=("vector",), em=FakeInvoker()))

def pd(children, parents=None, **kw):
    parent_store = parents if isinstance(parents, BaseDataStore) else scripted(parents or [], caps=("fulltext",))
    return PD(scripted(children, caps=("vector",)), parent_store, **kw)

def kid(id, parent=None, score=0.9):
    return Chunk(id=id, content="x", metadata={} if parent is None else {"parent_chunk": parent}, score=score)

def raw(**fields):
    """A chunk built without validation: any id, score or metadata."""
    base = {"id": "raw", "content": "", "metadata": {}, "score": None}
    base.update(fields)
    return Chunk.model_construct(**base)

class Caps:
    """A registered-capabilities container whose parts can be made to fail."""
    def __init__(self, contains=False, contains_boom=False, str_boom=False):
        self.contains, self.contains_boom, self.str_boom = contains, contains_boom, str_boom
    def __contains__(self, item):
        if self.contains_boom:
            raise Boom("contains")
        return self.contains
    def __str__(self):
        if self.str_boom:
            raise Boom("str")
        return "Caps()"

class OddStore(BaseDataStore):
    def __init__(self, caps):
        self.caps = caps
    @property
    def registered_capabilities(self):
        if self.caps is boom:
            boom()
        return self.caps

class ScoreBoom:
    id = "sb"
    metadata = {}
    @property
    def score(self):
        raise Boom("score")

class GeBoom(float):
    def __ge__(self, other):
        raise Boom("ge")
    def __le__(self, other):
        raise Boom("le")

class KindsBoom:
    def __bool__(self):
        raise Boom("bool")
    def __len__(self):
        raise Boom("len")

class InvokerKindsBoom:
    @property
    def _supported_attachments(self):
        raise Boom("kinds")

class HashBoomStr(str):
    def __hash__(self):
        raise Boom("hash")

class MetaBoom(dict):
    def get(self, *args):
        raise Boom("metadata.get")

class LenLies(list):
    def __len__(self):
        return 10**9

class IterBoom(list):
    def __iter__(self):
        raise Boom("iter")

def sync_handle_store():
    store = scripted()
    handle = store.vector
    handle.retrieve = lambda **kw: scored(0.5)   # not a coroutine function
    return store

def attr_none_store():
    store = scripted()
    store.vector.retrieve = None
    return store

async def stop_iteration(call):
    raise StopIteration

def clearing_results():
    results = []
    class Clearer:
        id = "cl"
        metadata = {}
        @property
        def score(self):
            results.clear()
            gc.collect()
            return 0.9
    results.extend(Clearer() for _ in range(50))
    return results

def reentrant():
    store = scripted()
    r = VR(store)
    async def answer(call):
        if call.kwargs["query"] == "outer":
            inner = await r.retrieve(["a", "b"])
            return inner[0]
        return scored(0.7)
    store.answer = answer
    return r.retrieve("outer")

def big_batch(r, **kw):
    out = go(r.retrieve([f"q{i}" for i in range(N)], **kw))
    expect(N, len(out))
    return out

def low_recursion_batch():
    # One query per coroutine, gathered: nothing may recurse per query.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        return big_batch(VR(scripted()))
    finally:
        sys.setrecursionlimit(old)

def sleeping_batch():
    async def answer(call):
        await asyncio.sleep(0)
        return scored(0.9, prefix=call.kwargs["query"])
    out = big_batch(VR(scripted(answer)), threshold=0.5)
    expect(["q00"], ids(out[0]))
    expect([f"q{N - 1}0"], ids(out[-1]))
    return out

def abandoned_coroutines():
    r = VR(scripted())
    for i in range(N):
        r.retrieve([f"q{i}"])   # never awaited
    gc.collect()
    coros = [r.retrieve("q") for _ in range(100)]
    for c in coros:
        c.close()
        c.close()

def awaited_twice():
    async def main():
        c = VR(scripted()).retrieve("q")
        await c
        await c
    return go(main())

def thrown_into():
    c = VR(scripted()).retrieve("q")
    try:
        c.throw(Boom("thrown"))
    finally:
        c.close()

'''

# (label, expression, expected); expected is "ok", "any" or an exception class name.
CONSTRUCTION = [
    ("vector-none", "VR(None)", "RetrievalTypeError"),
    ("vector-int", "VR(5)", "RetrievalTypeError"),
    ("vector-str", "VR('vector')", "RetrievalTypeError"),
    ("vector-class", "VR(ScriptedStore)", "RetrievalTypeError"),
    ("vector-retriever", "VR(VR(REAL))", "RetrievalTypeError"),
    ("vector-no-args", "VR()", "TypeError"),
    ("vector-two-args", "VR(REAL, REAL)", "TypeError"),
    ("vector-keyword", "VR(data_store=REAL)", "ok"),
    ("vector-bad-keyword", "VR(store=REAL)", "TypeError"),
    ("fulltext-none", "FT(None)", "RetrievalTypeError"),
    ("hybrid-object", "HY(object())", "RetrievalTypeError"),
    ("caps-none", "VR(OddStore(None))", "TypeError"),
    ("caps-int", "FT(OddStore(5))", "TypeError"),
    ("caps-raise", "HY(OddStore(boom))", "Boom"),
    ("caps-contains-raise", "VR(OddStore(Caps(contains_boom=True)))", "Boom"),
    ("caps-str-raise", "VR(OddStore(Caps(str_boom=True)))", "Boom"),
    ("caps-generator", "VR(OddStore(iter([CapabilityType.VECTOR])))", "ok"),
    ("caps-string", "VR(OddStore('vector'))", "ok"),
    ("caps-huge-refused", "VR(OddStore(['fulltext'] * 10**5))", "RetrievalValueError"),
    ("multimodal-none", "MM(None)", "RetrievalTypeError"),
    ("multimodal-text-only", "MM(REAL)", "RetrievalValueError"),
    ("multimodal-kinds-raise", "MM(scripted(caps=('vector',), em=type('I', (), {'_supported_attachments': KindsBoom()})()))", "Boom"),
    ("multimodal-kinds-property-raise", "MM(scripted(caps=('vector',), em=InvokerKindsBoom()))", "Boom"),
    ("multimodal-absent-invoker", "MM(scripted(caps=('vector',), em=ABSENT))", "RetrievalValueError"),
    ("multimodal-validate-none", "MM._validate_store(None)", "any"),
    ("multimodal-validate-int", "MM._validate_store(5)", "any"),
    ("parent-none-parent", "PD(REAL, None)", "RetrievalTypeError"),
    ("parent-none-child", "PD(None, REAL)", "RetrievalTypeError"),
    ("parent-caps-raise", "PD(REAL, OddStore(boom))", "Boom"),
    ("parent-caps-str-raise", "PD(REAL, OddStore(Caps(str_boom=True)))", "Boom"),
    ("parent-odd-options", "PD(REAL, REAL, object(), object(), object(), object())", "ok"),
    ("parent-too-many", "PD(REAL, REAL, 'a', None, '_id', None, 'extra')", "TypeError"),
    ("base-subclass-no-hook", "go(type('R', (BaseRetriever,), {})().retrieve('q'))", "RetrievalNotImplementedError"),
    ("chunk-base-direct", "go(DatastoreChunkRetriever(REAL).retrieve(['a', 'b']))", "RetrievalNotImplementedError"),
]

QUERIES = [
    ("vector-int", "go(VR(REAL).retrieve(5))", "TypeError"),
    ("vector-none", "go(VR(REAL).retrieve(None))", "TypeError"),
    ("vector-bytes", "go(VR(REAL).retrieve(b'cats'))", "any"),
    ("vector-dict", "go(VR(REAL).retrieve({'q': 1}))", "any"),
    ("vector-object", "go(VR(REAL).retrieve(object()))", "TypeError"),
    ("vector-nested-list", "go(VR(REAL).retrieve([['cats']]))", "TypeError"),
    ("vector-list-with-none", "go(VR(REAL).retrieve(['cats', None]))", "TypeError"),
    ("vector-empty-string", "go(VR(REAL).retrieve(''))", "ok"),
    ("vector-huge-string", "go(VR(REAL).retrieve('cat ' * 100_000, top_k=1))", "ok"),
    ("vector-nul-surrogate", "go(VR(REAL).retrieve('\\x00\\ud800 cats'))", "any"),
    ("fulltext-int", "go(FT(REAL).retrieve(5))", "TypeError"),
    ("fulltext-list-of-int", "go(FT(REAL).retrieve([1, 2]))", "TypeError"),
    ("fulltext-tuple", "go(FT(REAL).retrieve(('cats', 'dogs')))", "TypeError"),
    ("fulltext-only-filter", "expect(['sea1', 'sea2'], ids(go(FT(REAL).retrieve(query_filter=eq('topic', 'sea')))))", "ok"),
    ("hybrid-int", "go(HY(REAL).retrieve(5))", "TypeError"),
    ("hybrid-none", "go(HY(REAL).retrieve(None))", "TypeError"),
    ("multimodal-int", "go(MM(REAL_MM).retrieve(5))", "TypeError"),
    ("multimodal-bad-attachment", "go(MM(REAL_MM).retrieve(Attachment.from_bytes(b'ID3' + b'x' * 8)))", "ValueError"),
    ("multimodal-empty-tuple", "go(MM(REAL_MM).retrieve(()))", "ValueError"),
    ("parent-int", "go(PD(REAL, REAL).retrieve(5))", "TypeError"),
    ("list-subclass-iter-raises", "go(VR(scripted()).retrieve(IterBoom(['a'])))", "any"),
    ("list-subclass-len-lies", "expect(2, len(go(VR(scripted()).retrieve(LenLies(['a', 'b'])))))", "any"),
    ("self-containing-list", "(lambda l: (l.append(l), go(FT(scripted()).retrieve(l))))(['a'])", "any"),
    ("generator-is-one-query", "go(VR(scripted()).retrieve(q for q in ['a', 'b']))", "ok"),
    ("reentrant-store", "go(reentrant())", "ok"),
]

KEYWORDS = [
    ("vector-filters", "go(VR(scripted()).retrieve('q', filters=None))", "TypeError"),
    ("vector-options", "go(VR(scripted()).retrieve(['q'], options=None))", "TypeError"),
    ("hybrid-filters", "go(HY(scripted()).retrieve('q', filters=1))", "TypeError"),
    ("multimodal-vector", "go(mm().retrieve('q', vector=[1.0]))", "TypeError"),
    ("parent-options", "go(pd([kid('a', 'P')]).retrieve('q', options=1))", "TypeError"),
    ("self-keyword", "go(VR(scripted()).retrieve('q', **{'self': 1}))", "TypeError"),
    ("query-twice", "go(VR(scripted()).retrieve('q', **{'query': 'r'}))", "TypeError"),
    ("queries-with-list", "go(VR(scripted()).retrieve(['q'], queries=['r']))", "TypeError"),
    ("queries-with-single", "go(VR(scripted()).retrieve('q', queries=['r']))", "ok"),
    ("odd-keyword-names", "go(VR(scripted()).retrieve('q', **{'': 1, 'a-b': 2, 'ü': 3, '0': 4}))", "ok"),
    ("thousand-keywords", "go(FT(scripted()).retrieve('q', **{f'k{i}': i for i in range(1000)}))", "ok"),
    ("fulltext-replaced-filters-garbage", "go(FT(REAL).retrieve('cats', filters='garbage'))", "TypeError"),
    ("filter-garbage", "go(VR(REAL).retrieve('cats', query_filter='garbage'))", "TypeError"),
    ("filter-object", "go(HY(REAL).retrieve(['cats'], query_filter=object()))", "TypeError"),
    ("top-k-negative", "go(VR(REAL).retrieve('cats', top_k=-1))", "ValueError"),
    ("top-k-str", "go(VR(REAL).retrieve('cats', top_k='5'))", "ValueError"),
    ("top-k-float", "go(FT(REAL).retrieve('cats', top_k=2.5))", "ValueError"),
    ("top-k-bool", "go(VR(REAL).retrieve('cats', top_k=True))", "any"),
    ("top-k-huge", "go(VR(REAL).retrieve('cats', top_k=10**100))", "any"),
    ("top-k-zero", "expect([], go(VR(REAL).retrieve('cats', top_k=0)))", "ok"),
    ("threshold-str", "go(VR(REAL).retrieve('cats', threshold='0.5'))", "TypeError"),
    ("threshold-complex", "go(VR(REAL).retrieve('cats', threshold=1j))", "TypeError"),
    ("threshold-nan", "expect([], go(VR(REAL).retrieve('cats', threshold=math.nan)))", "ok"),
    ("threshold-compare-raises", "go(HY(REAL).retrieve('cats', threshold=GeBoom(0.5)))", "Boom"),
    ("threshold-huge-int", "expect([], go(VR(REAL).retrieve('cats', threshold=10**400)))", "ok"),
    ("fulltext-threshold-garbage", "go(FT(REAL).retrieve('cats', threshold=object()))", "ok"),
    ("parent-top-k-float", "go(pd([kid('a', 'P')], [kid('P')], parent_top_k=1.5).retrieve('q'))", "TypeError"),
    ("parent-blank-set-int", "go(pd([kid('a', 'P')], blank_id_str_set=5).retrieve('q'))", "TypeError"),
    ("parent-field-unhashable", "go(pd([kid('a', 'P')], parent_metadata_field=[]).retrieve('q'))", "TypeError"),
    ("parent-filter-key-garbage", "go(PD(scripted([kid('a', 'P')], caps=('vector',)), REAL, filter_key_id=5).retrieve('q'))", "Exception"),
]

STORES = [
    ("returns-none", "same(None, go(VR(scripted(lambda c: None)).retrieve('q')))", "ok"),
    ("returns-none-threshold", "go(VR(scripted(lambda c: None)).retrieve('q', threshold=0.5))", "TypeError"),
    ("returns-int-threshold", "go(HY(scripted(lambda c: 5)).retrieve('q', threshold=0.5))", "TypeError"),
    ("returns-str-threshold", "go(VR(scripted(lambda c: 'chunks')).retrieve('q', threshold=0.5))", "AttributeError"),
    ("returns-generator-threshold", "expect(['c0'], ids(go(VR(scripted(lambda c: iter(scored(0.9, 0.1)))).retrieve('q', threshold=0.5))))", "ok"),
    ("returns-non-chunks", "go(VR(scripted(lambda c: [1, 2, 3])).retrieve('q', threshold=0.5))", "AttributeError"),
    ("returns-none-items", "go(VR(scripted(lambda c: [None])).retrieve(['q', 'r'], threshold=0.5))", "AttributeError"),
    ("string-score-threshold", "go(VR(scripted(lambda c: [raw(score='high')])).retrieve('q', threshold=0.5))", "TypeError"),
    ("string-score-no-threshold", "expect('high', go(VR(scripted(lambda c: [raw(score='high')])).retrieve('q'))[0].score)", "ok"),
    ("string-score-fulltext", "expect('high', go(FT(scripted(lambda c: [raw(score='high')])).retrieve('q', threshold=0.5))[0].score)", "ok"),
    ("score-property-raises", "go(VR(scripted(lambda c: [ScoreBoom()])).retrieve('q', threshold=0.1))", "Boom"),
    ("score-clears-results", "go(VR(scripted(lambda c: clearing_results())).retrieve('q', threshold=0.1))", "any"),
    ("store-raises", "go(VR(scripted(boom)).retrieve('q'))", "Boom"),
    ("store-raises-in-batch", "go(HY(scripted(boom)).retrieve(['a', 'b', 'c']))", "Boom"),
    ("store-raises-stop-iteration", "go(VR(scripted(stop_iteration)).retrieve('q'))", "RuntimeError"),
    ("store-raises-base-retrieval", "go(FT(scripted(lambda c: (_ for _ in ()).throw(KeyError('k')))).retrieve('q'))", "KeyError"),
    ("handle-not-async", "go(VR(sync_handle_store()).retrieve('q'))", "TypeError"),
    ("handle-not-callable", "go(VR(attr_none_store()).retrieve('q'))", "TypeError"),
    ("capability-dropped-later", "(lambda s, r: (s.unregister_capability('vector'), go(r.retrieve('q'))))(*(lambda s: (s, VR(s)))(scripted()))", "AttributeError"),
    ("multimodal-invoker-returns-none", "go(MM(REAL_MM.__class__(em_invoker=type('I', (FakeInvoker,), {'invoke': lambda s, c: asyncio.sleep(0)})())).retrieve('q'))", "TypeError"),
    ("multimodal-invoker-not-async", "go(MM(scripted(caps=('vector',), em=type('I', (FakeInvoker,), {'invoke': lambda s, c: [1.0]})())).retrieve('q'))", "TypeError"),
    ("multimodal-invoker-gone", "(lambda s, r: (setattr(s, 'em_invoker', ABSENT), go(r.retrieve('q'))))(*(lambda s: (s, MM(s)))(scripted(caps=('vector',), em=FakeInvoker())))", "AttributeError"),
    ("parent-store-returns-none", "go(pd([kid('a', 'P')], scripted(lambda c: None, caps=('fulltext',))).retrieve('q'))", "TypeError"),
    ("parent-store-returns-ints", "go(pd([kid('a', 'P')], scripted(lambda c: [1, 2], caps=('fulltext',))).retrieve('q'))", "AttributeError"),
    ("parent-unhashable-id", "go(pd([kid('a', 'P')], scripted(lambda c: [raw(id=['P'])], caps=('fulltext',))).retrieve('q'))", "TypeError"),
    ("parent-store-raises", "go(pd([kid('a', 'P')], scripted(boom, caps=('fulltext',))).retrieve('q'))", "Boom"),
    ("children-none", "expect([], go(pd(lambda c: None).retrieve('q')))", "ok"),
    ("children-ints", "go(pd([1, 2]).retrieve('q'))", "AttributeError"),
    ("children-metadata-none", "go(pd([raw(metadata=None)]).retrieve('q'))", "AttributeError"),
    ("children-metadata-get-raises", "go(pd([raw(metadata=MetaBoom())]).retrieve('q'))", "Boom"),
    ("children-unhashable-id", "go(pd([raw(id=[1]), raw(id=[1])]).retrieve('q'))", "any"),
    ("children-unhashable-id-with-parent", "go(pd([kid('a', 'P'), raw(id={})], [kid('P')]).retrieve('q'))", "TypeError"),
    ("children-generator", "go(pd(lambda c: iter([kid('a', 'P')]), [kid('P')]).retrieve('q'))", "any"),
    ("parent-id-hash-raises", "go(pd([raw(id='a', metadata={'parent_chunk': HashBoomStr('P')})]).retrieve('q'))", "Boom"),
    ("parent-string-score", "expect('high', go(pd([kid('a', 'P')], [raw(id='P', score='high')]).retrieve('q', threshold=0.5))[0].score)", "ok"),
    ("child-string-score-threshold", "go(pd([raw(id='a', score='x', metadata={'parent_chunk': 'P'})]).retrieve('q', threshold=0.5))", "TypeError"),
]

LOAD = [
    ("vector-scripted", "big_batch(VR(scripted()), top_k=2, threshold=0.5)", "ok"),
    ("fulltext-real", "big_batch(FT(REAL), top_k=2)", "ok"),
    ("hybrid-scripted", "big_batch(HY(scripted()), threshold=0.5)", "ok"),
    ("multimodal-scripted", "big_batch(mm(), top_k=3)", "ok"),
    ("parent-scripted", "big_batch(pd([kid('a', 'P'), kid('b', 'Q')], [kid('P'), kid('Q')]))", "ok"),
    ("low-recursion-limit", "low_recursion_batch()", "ok"),
    ("sleeping-queries", "sleeping_batch()", "ok"),
    ("abandoned-coroutines", "abandoned_coroutines()", "ok"),
    ("awaited-twice", "awaited_twice()", "RuntimeError"),
    ("thrown-into", "thrown_into()", "Boom"),
]

SANITY = (
    "expect([['sky2'], ['cat1']], [ids(x) for x in go(VR(REAL).retrieve(['ocean tides', 'cats purr'], top_k=5, threshold=0.5))])"
)

GROUPS = {
    "construction": CONSTRUCTION,
    "queries": QUERIES,
    "keywords": KEYWORDS,
    "stores": STORES,
    "load": LOAD,
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases = GROUPS[group]
    out = run_py(program(f"TESTS_DIR = {TESTS_DIR!r}\n" + PRELUDE, cases, SANITY), flags=("-X", "dev", "-W", "ignore"))
    assert mismatches(out, cases) == []


# --- shapes that once crashed, leaked or misreported: one interpreter per case ----------------------

ALONE_PRELUDE = PRELUDE + r'''
import warnings, weakref
warnings.simplefilter("ignore", RuntimeWarning)  # coroutines dropped unawaited on purpose

async def slow(call):
    await asyncio.sleep(0)
    return []

KINDS = {
    "fulltext": lambda: FT(scripted(slow)),
    "vector": lambda: VR(scripted(slow)),
    "hybrid": lambda: HY(scripted(slow)),
    "multimodal": lambda: mm(slow),
    "parent": lambda: PD(scripted(slow, caps=("vector",)), scripted(slow, caps=("fulltext",))),
}

def dropped_cycles(kind, n=2_000):
    """Cycles through a retriever's coroutines, dropped n times over: how many queries outlive them."""
    make = KINDS[kind]
    first = []
    for i in range(n):
        r = make()
        r.pending = r.retrieve(Counted("q"))  # the retriever holds its own coroutine
        q = Counted("q")
        q.coro = make().retrieve(q)  # the query holds the coroutine made for it
        s = Counted("q")
        s.coro = make().retrieve(s)
        s.coro.send(None)  # suspended inside the store, which recorded the query
        if i == 0:
            first = [weakref.ref(q), weakref.ref(s)]
        del r, q, s
    gc.collect()
    return [ref() is None for ref in first], Counted.live

CHILDREN = [kid("c1", "p1"), kid("c2", "p2"), kid("c3")]
PARENTS = {"p1": Chunk(id="p1", content="P1")}
ORDER = ["p1", "p2", None]  # the children's parent ids, as extracted

def parents():
    """A parent retriever's answer: parents in place of their children, a child without one kept."""
    return ids(go(pd(CHILDREN, list(PARENTS.values())).retrieve("q")))
'''

ALONE = [
    ("fulltext-none-self", "go(FT.retrieve(None, 'q'))", "TypeError"),
    ("vector-none-self", "go(VR.retrieve(None, 'q'))", "TypeError"),
    ("none-self-message",
     "expect('TypeError: super(type, obj): obj (instance of NoneType) is not an instance or subtype of type (FulltextRetriever).', outcome(lambda: go(FT.retrieve(None, 'q'))))",
     "ok"),
    ("zip-replaced", "with_builtin('zip', lambda *a, **k: [(1,)], parents)", "ok"),
    ("restricted-builtins",
     "expect(parents(), ids(restricted('r._build_result_chunks(c, o, p)', r=pd([]), c=CHILDREN, o=ORDER, p=PARENTS)))",
     "ok"),
] + [
    (f"cycles-collected-{kind}", f"expect(([True, True], 0), dropped_cycles({kind!r}))", "ok")
    for kind in ("fulltext", "vector", "hybrid", "multimodal", "parent")
]


@pytest.mark.parametrize("case", ALONE, ids=[c[0] for c in ALONE])
def test_each_once_fatal_shape_gives_python_errors(run_py, case):
    prelude = f"TESTS_DIR = {TESTS_DIR!r}\n" + ALONE_PRELUDE
    assert run_alone(run_py, prelude, case, SANITY, flags=("-X", "dev", "-W", "ignore")) == []
