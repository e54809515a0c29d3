"""Hostile input at the SQL retrievers of both generations: odd SQL, odd models,
odd extractors and failing stores.

Each group runs in its own interpreter with the debug memory hooks on, so a
crash is reported as a failed test with its signal instead of taking the
session down. A case names the exception it must raise, must succeed ("ok"),
or only has to end in a Python exception or a result ("any").
"""

from __future__ import annotations

import os

import pytest

from hostile import mismatches, program

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

PRELUDE = r'''
import asyncio, gc, logging, sys, warnings
sys.path.insert(0, TESTS_DIR)
from sql_fixtures import BAD, GOOD, RaisingStore, fenced, legacy_store, model, names, sent, sqlite_store
from vexo_inference import LMRequestProcessor, ScriptedLMInvoker
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever as V2
from vexo_retrieval.retriever.sql_retriever import BasicSQLRetriever as Legacy

logging.disable(logging.CRITICAL)
warnings.simplefilter("ignore")

class Boom(Exception):
    pass

def go(value):
    if asyncio.iscoroutine(value):
        return asyncio.run(value)
    return value

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

class StrBoom:
    def __str__(self):
        raise Boom("str")
    __repr__ = __str__
    def __format__(self, spec):
        raise Boom("format")

class EvilStr(str):
    def strip(self, *args):
        raise Boom("strip")
    def __eq__(self, other):
        raise Boom("eq")
    __hash__ = str.__hash__

class ErrorStrBoom(ValueError):
    def __str__(self):
        raise Boom("error text")

def with_model(cls, *answers, store=None, **kw):
    store = store if store is not None else (sqlite_store() if cls is V2 else legacy_store())
    return cls(store, model(*answers, **kw), max_retries=len(answers))

def kept_table(cls, answer):
    """The model answers with a stacked statement; the table must survive."""
    store = sqlite_store() if cls is V2 else legacy_store()
    try:
        go(cls(store, model(answer), max_retries=1).retrieve(BAD))
    except Exception:
        pass
    expect([BAD], sent(store))
    expect([3], list(go(store.query("SELECT COUNT(*) AS n FROM teas"))["n"]))

def nested(depth):
    return "SELECT " + "(" * depth + "1" + ")" * depth + " AS x"

def stacked(n):
    return "; ".join(["SELECT 1"] * n)

class SyncStore(RaisingStore):
    def query(self, query, params=None, max_rows=None, **kwargs):
        return names  # not awaitable

class GatherStore(RaisingStore):
    async def query(self, query, params=None, max_rows=None, **kwargs):
        await asyncio.sleep(0)
        return await sqlite_store().query(query, params=params, max_rows=max_rows)

def cancelled_midway(cls):
    async def main():
        store = GatherStore(None)
        r = cls(store, model(lambda m: asyncio.sleep(10)), max_retries=1)
        task = asyncio.ensure_future(r.retrieve(BAD))
        await asyncio.sleep(0.01)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
    return expect("cancelled", go(main()))

def passes_through(cls, error):
    """An exit signal from the store is not a failed attempt: it passes at once."""
    store = RaisingStore(error)
    try:
        go(cls(store, model(GOOD), max_retries=1).retrieve(GOOD))
    except type(error) as caught:
        expect(True, caught is error)
        return expect(1, len(store.calls))
    raise AssertionError("not raised")

def abandoned(cls):
    r = cls(sqlite_store() if cls is V2 else legacy_store())
    for _ in range(1000):
        r.retrieve(GOOD)  # never awaited
    gc.collect()
'''

SQL = [
    ("v2-int", "go(V2(sqlite_store()).retrieve(5))", "RetrievalValueError"),
    ("v2-bytes", "go(V2(sqlite_store()).retrieve(b'SELECT 1'))", "RetrievalValueError"),
    ("v2-evil-str", "go(V2(sqlite_store()).retrieve(EvilStr('SELECT 1')))", "any"),
    ("v2-nul-surrogate", "go(V2(sqlite_store()).retrieve('SELECT \\'\\x00\\ud800\\''))", "any"),
    # The caller's SQL goes to the store as written: the stand-in refuses a second statement.
    ("v2-stacked", "go(V2(sqlite_store()).retrieve('SELECT 1; DROP TABLE teas'))", "DatastoreValueError"),
    ("v2-many-stacked", "go(V2(sqlite_store()).retrieve(stacked(10_000)))", "DatastoreValueError"),
    ("v2-huge-one", "go(V2(sqlite_store()).retrieve('SELECT ' + ' + '.join(['1'] * 20_000) + ';'))", "any"),
    ("v2-list-of-many", "expect(500, len(go(V2(sqlite_store()).retrieve([GOOD] * 500))))", "ok"),
    ("v2-list-with-stacked", "go(V2(sqlite_store()).retrieve([GOOD, 'SELECT 1;SELECT 2']))", "DatastoreValueError"),
    ("legacy-int", "go(Legacy(legacy_store()).retrieve(5))", "RetrievalValueError"),
    ("legacy-object", "go(Legacy(legacy_store()).retrieve(object()))", "RetrievalValueError"),
    ("legacy-str-boom", "go(Legacy(legacy_store()).retrieve(StrBoom()))", "RetrievalValueError"),
    ("legacy-stacked", "go(Legacy(legacy_store()).retrieve('SELECT 1;DELETE FROM teas'))", "RetrievalValueError"),
    ("v2-preprocess-bytes", "go(V2(sqlite_store(), preprocess_query_func=str.encode).retrieve(GOOD))", "TypeError"),
    ("v2-preprocess-not-callable", "go(V2(sqlite_store(), preprocess_query_func=5).retrieve(GOOD))", "TypeError"),
    ("v2-max-retries-str", "go(V2(sqlite_store(), max_retries='2'))", "TypeError"),
    ("v2-max-retries-float", "go(V2(sqlite_store(), model(), max_retries=1.5).retrieve(GOOD))", "TypeError"),
    ("v2-max-retries-huge", "go(V2(sqlite_store(), model(), max_retries=2**70).retrieve(GOOD))", "OverflowError"),
    ("legacy-max-retries-none", "go(Legacy(legacy_store(), max_retries=None))", "TypeError"),
]

MODELS = [
    ("v2-stacked-answer-kept", "kept_table(V2, 'SELECT 1; DROP TABLE teas')", "ok"),
    ("legacy-stacked-answer-kept", "kept_table(Legacy, fenced('DROP TABLE teas; SELECT 1'))", "ok"),
    ("v2-comment-hides-nothing", "kept_table(V2, 'SELECT 1 /* x */; DROP TABLE teas -- ;')", "ok"),
    ("v2-answer-none", "go(with_model(V2, None).retrieve(BAD))", "RetrievalValueError"),
    ("v2-parser-none", "go(with_model(V2, GOOD, output_parser=lambda o: None).retrieve(BAD))", "RetrievalValueError"),
    ("v2-parser-str-boom", "go(with_model(V2, GOOD, output_parser=lambda o: StrBoom()).retrieve(BAD))", "RetrievalValueError"),
    ("v2-extract-str-boom", "go(V2(sqlite_store(), model(GOOD), extract_func=lambda o: StrBoom(), max_retries=1).retrieve(BAD))", "Boom"),
    ("v2-parser-dict", "go(with_model(V2, GOOD, output_parser=lambda o: {'sql': GOOD}).retrieve(BAD))", "RetrievalValueError"),
    ("v2-extract-evil-str", "go(V2(sqlite_store(), model(GOOD), extract_func=EvilStr, max_retries=1).retrieve(BAD))", "any"),
    ("v2-extract-raises", "go(V2(sqlite_store(), model(GOOD), extract_func=lambda o: 1 / 0, max_retries=1).retrieve(BAD))", "ZeroDivisionError"),
    ("v2-deep-nesting", "go(with_model(V2, nested(5000)).retrieve(BAD))", "RetrievalValueError"),
    ("legacy-deep-nesting", "go(with_model(Legacy, nested(5000)).retrieve(BAD))", "RetrievalValueError"),
    ("v2-huge-answer", "go(with_model(V2, 'SELECT ' + 'x' * 1_000_000).retrieve(BAD))", "RetrievalValueError"),
    ("v2-prompt-kwargs-list", "go(with_model(V2, GOOD).retrieve(BAD, prompt_kwargs=[('a', 1)]))", "any"),
    ("v2-prompt-kwargs-int-keys", "go(with_model(V2, GOOD).retrieve(BAD, prompt_kwargs={1: 'a'}))", "TypeError"),
    ("v2-prompt-kwargs-history", "go(with_model(V2, GOOD).retrieve(BAD, prompt_kwargs={'history': 5}))", "any"),
    ("legacy-prompt-kwargs-str", "go(with_model(Legacy, GOOD).retrieve(BAD, prompt_kwargs='abc'))", "any"),
    ("v2-error-text-raises", "go(V2(RaisingStore(ErrorStrBoom()), model(GOOD), max_retries=1).retrieve(GOOD))", "Boom"),
    ("legacy-error-text-raises", "go(Legacy(RaisingStore(ErrorStrBoom()), model(GOOD), max_retries=1).retrieve(GOOD))", "Boom"),
    ("v2-processor-not-async", "go(V2(sqlite_store(), type('P', (), {'process': lambda self, **kw: GOOD})(), max_retries=1).retrieve(BAD))", "TypeError"),
    ("v2-processor-missing-process", "go(V2(sqlite_store(), object(), max_retries=1).retrieve(BAD))", "AttributeError"),
]

STORES = [
    ("v2-store-none", "go(V2(None).retrieve(GOOD))", "AttributeError"),
    ("legacy-store-none", "go(Legacy(None).retrieve(GOOD))", "RetrievalValueError"),
    ("v2-store-not-async", "go(V2(SyncStore(None)).retrieve(GOOD))", "TypeError"),
    ("legacy-store-not-async", "go(Legacy(SyncStore(None)).retrieve(GOOD))", "RetrievalValueError"),
    ("v2-store-stop-iteration", "go(V2(RaisingStore(StopIteration())).retrieve(GOOD))", "RuntimeError"),
    ("v2-store-keyboard", "passes_through(V2, KeyboardInterrupt())", "ok"),
    ("legacy-store-keyboard", "passes_through(Legacy, KeyboardInterrupt())", "ok"),
    ("legacy-store-system-exit", "passes_through(Legacy, SystemExit(3))", "ok"),
    # A bind value SQLite cannot hold is refused as a statement the store cannot run.
    ("v2-param-beyond-64-bits", "go(V2(sqlite_store()).retrieve('SELECT :v AS v', params={'v': 2**70}))", "DatastoreValueError"),
    ("v2-param-surrogate", "go(V2(sqlite_store()).retrieve('SELECT :v AS v', params={'v': '\\ud800'}))", "DatastoreValueError"),
    ("v2-store-null", "expect(None, go(V2(GatherStore(None)).retrieve('SELECT NULL AS x'))['x'][0])", "ok"),
    ("v2-cancelled-midway", "cancelled_midway(V2)", "ok"),
    ("legacy-cancelled-midway", "cancelled_midway(Legacy)", "ok"),
    ("v2-abandoned", "abandoned(V2)", "ok"),
    ("legacy-abandoned", "abandoned(Legacy)", "ok"),
    ("v2-concurrent-batch", "expect(200, len(go(with_model(V2, *[fenced(GOOD)] * 200).retrieve([BAD] * 200))))", "ok"),
]

SANITY = "expect(['assam'], names(go(V2(sqlite_store(), model(fenced(GOOD + ' LIMIT 1')), max_retries=1).retrieve(BAD))))"

GROUPS = {"sql": SQL, "models": MODELS, "stores": STORES}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases = GROUPS[group]
    out = run_py(program(f"TESTS_DIR = {TESTS_DIR!r}\n" + PRELUDE, cases, SANITY), flags=("-X", "dev", "-W", "ignore"))
    assert mismatches(out, cases) == []
