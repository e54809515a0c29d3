"""Hostile input at the web-search retriever: odd settings, responses, items and state.

The cases run in a fresh interpreter with the debug memory hooks on, so a crash
is reported as a failed test with its signal instead of taking the session
down. A case names the exception it must raise, must succeed ("ok"), or only
has to end in a Python exception or a result ("any").
"""

from __future__ import annotations

import pytest

from hostile import mismatches, program

PRELUDE = r'''
import asyncio, logging
from nimbrel_sdk import InMemoryWebSearchBackend, WebPage, register_backend
from vexo_retrieval.retriever.nimbrel_retriever import NimbrelWebRetriever as W

logging.disable(logging.CRITICAL)

class Boom(Exception):
    pass

class Stop(BaseException):
    pass

def boom(*args, **kwargs):
    raise Boom("boom")

class BoolBoom:
    def __bool__(self):
        raise Boom("bool")

class GetBoom(dict):
    def get(self, *args):
        raise Boom("get")

class HashBoom(str):
    def __hash__(self):
        raise Boom("hash")

class StripBoom(str):
    def strip(self, *args):
        raise Boom("strip")

def items_then_boom():
    yield {"id": "a"}
    raise Boom("iteration")

def shrinking_items():
    items = []
    class Clears(dict):
        def get(self, key, default=None):
            items.clear()
            return dict.get(self, key, default)
    items.extend([Clears(id="a"), Clears(id="b"), Clears(id="c")])
    return items

backend = InMemoryWebSearchBackend(pages=[WebPage(url="https://a.example/t", title="Tea", content="Green tea.")], token="t")
register_backend("memory://hostile", backend)

def go(value):
    return asyncio.run(value) if asyncio.iscoroutine(value) else value

def fresh(**attrs):
    r = W("memory://hostile", "t")
    for name, value in attrs.items():
        setattr(r, name, value)
    return r

def authenticated(**attrs):
    r = fresh()
    go(r._ensure_authenticated())
    for name, value in attrs.items():
        setattr(r, name, value)
    return r

def propagates(coro, kind):
    try:
        asyncio.run(coro)
    except kind:
        return "propagated"
    raise AssertionError("swallowed")

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

R = fresh()
'''

SANITY = 'expect(["Tea"], [c.metadata["title"] for c in go(W("memory://hostile", "t").retrieve("green tea"))])'

GROUPS = {
    "construction": [
        ("base-url-bool-raises", 'W(BoolBoom(), "t")', "Boom"),
        ("token-bool-raises", 'W("memory://hostile", BoolBoom())', "Boom"),
        ("base-url-not-a-string", 'W(123, "t")', "any"),
        ("huge-token", 'W("memory://hostile", "x" * 10_000_000)', "ok"),
        ("non-string-token-fails-at-authentication", 'go(W("memory://hostile", 123).retrieve("q"))', "TypeError"),
        ("create-on-a-non-class", 'go(W.create.__func__(None, "memory://hostile", "t"))', "TypeError"),
    ],
    "conversion": [
        ("result-bool-raises", "R._convert_to_chunks(BoolBoom(), 'q')", "Boom"),
        ("result-get-raises", "R._convert_to_chunks(GetBoom(a=1), 'q')", "Boom"),
        ("result-not-a-mapping", "R._convert_to_chunks([1, 2], 'q')", "AttributeError"),
        ("items-iteration-raises", "R._convert_to_chunks({'data': items_then_boom()}, 'q')", "Boom"),
        ("items-cleared-while-read", "R._convert_to_chunks({'data': shrinking_items()}, 'q')", "any"),
        ("items-huge", "expect(100_000, len(R._convert_to_chunks({'data': [{'id': str(i)} for i in range(100_000)]}, 'q')))", "ok"),
        ("item-not-a-mapping", "R._create_chunk_from_item(7, 0, 'q')", "AttributeError"),
        ("metadata-get-raises", "R._create_chunk_from_item({'metadata': GetBoom()}, 0, 'q')", "Boom"),
        ("source-hash-raises", "R._create_chunk_from_item({'id': 'x', 'url': HashBoom('u')}, 0, 'q')", "Boom"),
        ("source-unhashable", "R._create_chunk_from_item({'url': {}}, 0, 'q')", "TypeError"),
        ("idx-not-a-number", "R._create_chunk_from_item({'id': 'x'}, 'zero', 'q')", "TypeError"),
        ("idx-huge", "expect(10**100 + 1, R._create_chunk_from_item({'id': 'x'}, 10**100, 'q').metadata['rank'])", "ok"),
        ("metadata-of-a-non-mapping", "R._build_chunk_metadata(None, {}, 'q', 0, 's')", "AttributeError"),
        ("id-not-a-string", "R._create_chunk_from_item({'id': 5}, 0, 'q')", "any"),
    ],
    "state": [
        ("lock-not-a-context-manager", 'go(fresh(_auth_lock=object()).retrieve("q"))', "TypeError"),
        ("flag-raises", 'go(fresh(_authenticated=BoolBoom()).search_urls("q"))', "Boom"),
        ("client-gone-after-authentication", 'expect([], go(authenticated(client=None).retrieve("tea")))', "ok"),
        ("client-gone-before-authentication", 'go(fresh(client=None).retrieve("tea"))', "AttributeError"),
        ("conversion-hook-stops", 'propagates(authenticated(_convert_to_chunks=lambda *a: (_ for _ in ()).throw(Stop())).retrieve("tea"), Stop)', "ok"),
        ("tool-failure-with-a-hostile-token", 'go(authenticated(_token=StripBoom("t"), client=None).fetch_page("s"))', "any"),
        ("token-removed", 'expect({}, go(authenticated(client=None, _token=None).fetch_page("s")))', "ok"),
        ("logger-raises", 'go(fresh(_logger=object()).retrieve(""))', "AttributeError"),
    ],
}


@pytest.mark.parametrize("group", GROUPS)
def test_hostile_input_gives_python_errors(run_py, group):
    cases = GROUPS[group]
    out = run_py(program(PRELUDE, cases, SANITY), flags=("-X", "dev", "-W", "ignore"))
    assert mismatches(out, cases) == []
