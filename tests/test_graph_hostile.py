"""Hostile input at the graph retrievers and the Cypher tidying: odd texts,
objects in place of records, stores that return garbage. Each group runs in
its own interpreter with the debug memory hooks on, so a crash shows as a
failed test instead of taking the session down."""

from __future__ import annotations

import pytest

from hostile import mismatches, program

PRELUDE = r'''
import asyncio, logging, sys
from types import SimpleNamespace
from vexo_retrieval.retriever.graph_retriever.util import clean_cypher_query as clean
logging.disable(logging.CRITICAL)

class Boom(Exception):
    pass

class Raising:
    def __getattr__(self, name):
        raise Boom(name)
    def __bool__(self):
        raise Boom("bool")
    def __iter__(self):
        raise Boom("iter")

def go(value):
    return asyncio.run(value) if asyncio.iscoroutine(value) else value

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

class Store:
    def __init__(self, result):
        self.result, self.index_name, self._graphiti = result, None, None
    async def query(self, *args, **kwargs):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result
'''

CYPHER = [
    ("none", "clean(None)", "RetrievalTypeError"),
    ("bytes", "clean(b'MATCH')", "TypeError"),
    ("bytearray", "clean(bytearray(b'x'))", "TypeError"),
    ("raising object", "clean(Raising())", "TypeError"),
    ("lone surrogates", "expect('\\ud800 MATCH', clean('\\ud800 match'))", "ok"),
    ("astral", "expect('\\U0001F600 AS', clean('\\U0001F600  as'))", "ok"),
    ("ten megabytes", "clean('match (n) ' * 1_000_000)", "ok"),
    ("unclosed quotes", "expect(400_000, len(clean(\"'\\\\\" * 200_000)))", "ok"),
    ("unclosed maps", "clean('{a: \"' * 200_000)", "ok"),
    ("only back-ticks", "expect('', clean('`' * 100_001))", "ok"),
    ("nul", "expect('a\\x00 AS', clean('a\\x00 as'))", "ok"),
    ("second statement", "clean('match (n) return n; match (n) detach delete n')", "RetrievalValueError"),
    ("many statements", "clean('match (n) return n;' * 500_000)", "RetrievalValueError"),
    ("one trailing separator", "expect('RETURN 1;', clean('return 1;'))", "ok"),
    ("keyword call", "clean(query='x')", "ok"),
    ("no argument", "clean()", "TypeError"),
    ("two arguments", "clean('a', 'b')", "TypeError"),
]

LIGHTRAG_PRELUDE = r'''
try:
    import lightrag
except ImportError:
    lightrag = None
from vexo_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
from vexo_retrieval.retriever.graph_retriever.light_rag_retriever import LightRAGRetriever

class LStore(BaseLightRAGDataStore):
    def __init__(self, result):
        self.result = result
    async def query(self, query, param=None, **kwargs):
        return self.result

H = "-----Document Chunks(DC)-----"
E = "-----Entities(KG)-----"
def chunks(context, **kw):
    return go(LightRAGRetriever(LStore(context)).retrieve("q", **kw))
def convert(context, which="_convert_to_chunks"):
    return getattr(LightRAGRetriever(LStore(None)), which)(context)
'''

LIGHTRAG = [
    ("raising result", "expect([], convert(Raising()))", "ok"),
    ("raising result dict", "expect([], convert(Raising(), '_convert_to_nodes'))", "ok"),
    ("elements that raise", "expect([], convert(H + '[1, 2]'))", "ok"),
    ("deep nesting", "convert(H + '[' * 50_000)", "any"),
    ("huge id", "expect('9' * 5000, convert(H + '[{\"id\": ' + '9' * 5000 + '}]')[0].id)", "any"),
    ("bad node id", "expect([], convert(E + '[{\"id\": {\"x\": 1}}]', '_convert_to_nodes'))", "ok"),
    ("node id float", "convert(E + '[{\"id\": 1.5}]', '_convert_to_nodes')", "ok"),
    ("content not text", "expect([], convert(H + '[{\"content\": [1]}]'))", "ok"),
    ("str subclass split", "convert(type('S', (str,), {'split': lambda self, *a: 5})(H))", "ok"),
    ("None context", "expect([], chunks(None))", "ok"),
    ("filters", "chunks('x', retrieval_params={'filters': {'a': 1}})", "RetrievalValueError"),
    ("params not a mapping", "chunks('x', retrieval_params=42)", "TypeError"),
    ("params raising", "chunks('x', retrieval_params=Raising())", "Boom"),
    ("params non-str key", "chunks('x', retrieval_params={1: 2})", "TypeError"),
    ("unknown keyword", "chunks('x', top_k=1)", "TypeError"),
]

GRAPHITI_PRELUDE = r'''
try:
    import graphiti_core
except ImportError:
    graphiti_core = None
from vexo_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever import GraphitiGraphRAGRetriever as G
FACT = SimpleNamespace(uuid="u", name="n", fact="f", source_node_uuid="a", target_node_uuid="b")
def facts(result, **kw):
    return go(G(Store(result)).retrieve("q", **kw))
'''

GRAPHITI = [
    ("store error", "facts(Boom('x'))", "Boom"),
    ("not iterable", "facts(42)", "TypeError"),
    ("raising records", "facts([Raising()])", "Boom"),
    ("raising result", "facts(Raising())", "Boom"),
    ("count text", "facts([FACT], retrieval_params={'num_facts': 'x'})", "TypeError"),
    ("count negative", "expect(0, len(facts([FACT], retrieval_params={'num_facts': -1})))", "ok"),
    ("count huge", "expect(1, len(facts([FACT], retrieval_params={'num_facts': 10**30})))", "ok"),
    ("count none", "expect(1, len(facts([FACT], retrieval_params={'num_facts': None})))", "ok"),
    ("params raising", "facts([FACT], retrieval_params=Raising())", "Boom"),
    ("generator", "expect(1, len(facts(iter([FACT]))))", "ok"),
    ("valid_at raising", "facts([SimpleNamespace(**vars(FACT), valid_at=Raising())])", "Boom"),
    ("return type raising", "facts([FACT], return_type=Raising())", "any"),
]

LLAMA_PRELUDE = r'''
try:
    import llama_index.core
except ImportError:
    llama_index = None
from vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever import LlamaIndexGraphRAGRetriever as L

class Composite:
    def __init__(self, result):
        self.result = result
    async def aretrieve(self, query, **kwargs):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

def build(result):
    from llama_index.core.graph_stores import SimplePropertyGraphStore
    return L(SimplePropertyGraphStore(), property_graph_retriever=Composite(result))

def texts(result, **kw):
    return go(build(result).retrieve("q", **kw))
'''

LLAMA = [
    ("composite error", "expect([], texts(Boom('x')))", "ok"),
    ("results failing midway", "expect([], texts(map(lambda x: 1 / x, [1, 0])))", "ok"),
    ("results not iterable", "expect([], texts(42))", "ok"),
    ("results raising", "expect([], texts(Raising()))", "ok"),
    ("raising records", "expect([], texts([Raising()]))", "ok"),
    ("params raising", "expect([], texts([], retrieval_params=Raising()))", "ok"),
    ("filters raising truth", "texts([], retrieval_params={'filters': Raising()})", "Boom"),
    ("filters", "texts([], retrieval_params={'filters': [1]})", "RetrievalValueError"),
    ("non-str keys", "expect([], texts([], retrieval_params={1: 2}))", "ok"),
    ("dict return type", "texts([], return_type='dict')", "RetrievalValueError"),
    ("store raising", "L(Raising())", "any"),
    ("store none", "L(None)", "any"),
]

GROUPS = {
    "cypher": ("", CYPHER, "clean('match (n) return n')"),
    "lightrag": ("lightrag", LIGHTRAG, "chunks(H + '[{\"id\": 1}]')"),
    "graphiti": ("graphiti_core", GRAPHITI, "facts([FACT])"),
    "llama_index": ("llama_index.core", LLAMA, "texts([])"),
}
PRELUDES = {"cypher": "", "lightrag": LIGHTRAG_PRELUDE, "graphiti": GRAPHITI_PRELUDE, "llama_index": LLAMA_PRELUDE}


@pytest.mark.parametrize("group", sorted(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    package, cases, sanity = GROUPS[group]
    if package:
        pytest.importorskip(package, reason=f"{package} is not installed")
    out = run_py(program(PRELUDE + PRELUDES[group], cases, sanity), flags=("-X", "dev", "-W", "ignore"))
    assert mismatches(out, cases) == []
