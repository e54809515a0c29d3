"""Hostile input at every public entry of query transformation.

Each group runs in its own interpreter with the debug memory hooks on, so a
crash or a hang is reported as a failed test instead of taking the session
down. A case names the exception it must raise, must succeed ("ok"), or only
has to end in a Python exception or a result ("any").
"""

from __future__ import annotations

import pytest

from hostile import mismatches, program

PRELUDE = r'''
import asyncio
from vexo_inference.lm_invoker import CallableLMInvoker, ScriptedLMInvoker
from vexo_inference.schema import LMOutput
from vexo_retrieval.query_transformer import (
    ManyToOneQueryTransformer, NoOpQueryTransformer, OneToManyQueryTransformer, OneToOneQueryTransformer,
)
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling
from vexo_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer

class Boom(Exception):
    pass

class StrBoom:
    def __str__(self):
        raise Boom("str")
    __repr__ = __str__
    def __format__(self, spec):
        raise Boom("format")

class EqBoom:
    def __eq__(self, other):
        raise Boom("eq")
    __hash__ = object.__hash__

class IterBoom(list):
    def __iter__(self):
        raise Boom("iter")
    def __len__(self):
        raise Boom("len")

class ValuesBoom(dict):
    def values(self):
        raise Boom("values")

class Shrinking(list):
    """A list that empties itself while it is read."""
    def __iter__(self):
        for item in list.__iter__(self):
            self.clear()
            yield item

class LenBoom(list):
    def __len__(self):
        raise Boom("len")

class Hollow(list):
    """A list whose length claims an item that it does not hold."""
    def __len__(self):
        return 1

class ContainsBoom(dict):
    def __contains__(self, key):
        raise Boom("contains")

BAD = 'SELECT FROM WHERE'  # does not parse

def answer(value):
    return CallableLMInvoker(lambda messages: value)

def go(coro):
    return asyncio.run(coro)

def one(value=None, invoker=None, **kwargs):
    return OneToOneQueryTransformer(lm_invoker=invoker or answer("x" if value is None else value), **kwargs)

def many(value=None, **kwargs):
    return OneToManyQueryTransformer(lm_invoker=answer("x" if value is None else value), **kwargs)

def merge(value=None, **kwargs):
    return ManyToOneQueryTransformer(lm_invoker=answer("x" if value is None else value), **kwargs)

def sql(value="SELECT 1", repair=None, **kwargs):
    if repair is not None:
        kwargs.setdefault("max_retries", 1)
        kwargs["retry_lm_invoker"] = answer(repair)
    return TextToSQLQueryTransformer(lm_invoker=answer(value), **kwargs)

def with_lm(cls, fake, **kwargs):
    """A transformer whose _invoke_lm is replaced on the instance."""
    t = cls(lm_invoker=answer("x"), **kwargs)
    t._invoke_lm = fake
    return t

class Raw:
    """Something standing in for an LMOutput, with chosen attributes."""
    def __init__(self, **attrs):
        self.__dict__.update(attrs)

async def gives(value):
    return value

def with_validate(fake, make):
    import vexo_retrieval.query_transformer.text_to_sql_query_transformer as m
    real = m.validate_query
    m.validate_query = fake
    try:
        return go(make())
    finally:
        m.validate_query = real

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

def drop_extractor_chain(n):
    """n extractors, each keyed by the one before, made and let go."""
    key = "k"
    for _ in range(n):
        key = BaseQueryTransformer.json_extractor(key)
    del key
    return "dropped"
'''

BASE = [
    ("on_error eq raises", "go(NoOpQueryTransformer(on_error=EqBoom()).transform(ValuesBoom(a='b')))", "Boom"),
    ("on_error str raises", "go(NoOpQueryTransformer(on_error=StrBoom()).transform(ValuesBoom(a='b')))", "Boom"),
    ("keep of unprintable items", "go(NoOpQueryTransformer(on_error='keep').transform(ValuesBoom(a=StrBoom())))", "any"),
    ("keep of dict with failing values", "go(NoOpQueryTransformer(on_error='keep').transform(ValuesBoom(a='b')))", "Boom"),
    ("keep of list items", "expect(['1', 'None', '[2]'], go(one(on_error='keep', extract_func=lambda r: 1 / 0).transform([1, None, [2]])))", "ok"),
    ("return_str truthiness raises", "go(NoOpQueryTransformer().transform('q', return_str=EqBoom()))", "any"),
    ("return_str of unindexable result", "go(type('T', (BaseQueryTransformer,), {'_transform': lambda self, q: gives({1})})().transform('q', return_str=True))", "TypeError"),
    ("return_str of result whose truth fails", "go(type('T', (BaseQueryTransformer,), {'_transform': lambda self, q: gives(LenBoom([1]))})().transform('q', return_str=True))", "Boom"),
    ("hook not a coroutine", "go(type('T', (BaseQueryTransformer,), {'_transform': lambda self, q: ['x']})().transform('q'))", "TypeError"),
    ("hook not a coroutine kept", "expect(['q'], go(type('T', (BaseQueryTransformer,), {'_transform': lambda self, q: ['x']})(on_error='keep').transform('q')))", "ok"),
    ("supports_single_output raises", "go(type('T', (NoOpQueryTransformer,), {'supports_single_output': property(lambda self: 1 / 0)})().transform('q', return_str=True))", "ZeroDivisionError"),
    ("str subclass with failing strip", "go(NoOpQueryTransformer().transform(type('S', (str,), {'strip': lambda self: 1 / 0})('q')))", "any"),
    ("normalise without attributes", "BaseQueryTransformer._normalize_lm_output(object())", "AttributeError"),
    ("normalise texts without len", "BaseQueryTransformer._normalize_lm_output(Raw(structured_output=None, texts=5))", "TypeError"),
    ("normalise structured truth fails", "BaseQueryTransformer._normalize_lm_output(Raw(structured_output=LenBoom([1])))", "Boom"),
    ("normalise model_dump fails", "BaseQueryTransformer._normalize_lm_output(Raw(structured_output=type('M', (__import__('pydantic').BaseModel,), {'model_dump': lambda self: 1 / 0})()))", "ZeroDivisionError"),
    ("json extractor unhashable key", "BaseQueryTransformer.json_extractor(['k'])({'k': 1})", "TypeError"),
    ("json extractor contains raises", "BaseQueryTransformer.json_extractor('k')(ContainsBoom(k=1))", "Boom"),
    ("json extractor key repr raises", "BaseQueryTransformer.json_extractor(StrBoom())({})", "Boom"),
    ("json extractor of None", "BaseQueryTransformer.json_extractor('k')(None)", "TypeError"),
    ("json extractors keyed by each other", "expect('dropped', drop_extractor_chain(200_000))", "ok"),
    ("json extractors keyed by each other, small stack", "expect('dropped', in_thread(lambda: drop_extractor_chain(200_000)))", "ok"),
    ("default extractor of failing dict", "BaseQueryTransformer._default_extract_func(ValuesBoom(a='b'))", "Boom"),
    ("cascade without attributes", "OneToOneQueryTransformer(type('P', (), {'to_lm_invoker_cascade': lambda self: object()})())", "AttributeError"),
    ("cascade raises", "OneToOneQueryTransformer(type('P', (), {'to_lm_invoker_cascade': lambda self: 1 / 0})())", "ZeroDivisionError"),
    ("processor truth raises", "OneToOneQueryTransformer(LenBoom([1]))", "Boom"),
    ("invoker truth raises", "OneToOneQueryTransformer(lm_invoker=LenBoom([1]))", "Boom"),
    ("fallbacks truth raises", "OneToOneQueryTransformer(lm_invoker=answer('x'), fallback_lms=LenBoom([1]))", "Boom"),
]

LM = [
    ("inputs iteration raises", "go(one().transform(IterBoom(['a'])))", "Boom"),
    ("inputs shrink while read", "go(one().transform(Shrinking(['a', 'b', 'c'])))", "any"),
    ("_invoke_lm gives a non-awaitable", "go(with_lm(OneToOneQueryTransformer, lambda **kw: 5).transform(['a', 'b']))", "TypeError"),
    ("_invoke_lm gives None", "go(with_lm(OneToOneQueryTransformer, lambda **kw: gives(None)).transform('a'))", "AttributeError"),
    ("_invoke_lm gives a bare object", "go(with_lm(OneToManyQueryTransformer, lambda **kw: gives(Raw(structured_output=None, texts=[], text=None))).transform('a'))", "RetrievalValueError"),
    ("_invoke_lm gives texts that fail len", "go(with_lm(ManyToOneQueryTransformer, lambda **kw: gives(Raw(structured_output=None, texts=LenBoom([1])))).transform('a'))", "Boom"),
    ("_invoke_lm gives unnamed keywords", "go(with_lm(OneToOneQueryTransformer, lambda *a: gives(LMOutput(text='x'))).transform('a'))", "TypeError"),
    ("kept under keep", "expect(['a'], go(with_lm(OneToOneQueryTransformer, lambda **kw: gives(None), on_error='keep').transform('a')))", "ok"),
    ("extract gives unprintable", "go(one(extract_func=lambda r: StrBoom()).transform('a'))", "Boom"),
    ("extract gives unprintable list", "go(many(extract_func=lambda r: ['a', StrBoom()]).transform('a'))", "Boom"),
    ("extract gives shrinking list", "go(many(extract_func=lambda r: Shrinking(['a', 'b'])).transform('a'))", "any"),
    ("extract gives list failing len", "go(merge(extract_func=lambda r: LenBoom(['a'])).transform('a'))", "any"),
    ("extract gives hollow list, one result", "go(merge(extract_func=lambda r: Hollow()).transform('a'))", "IndexError"),
    ("extract gives hollow list, all results", "expect([], go(many(extract_func=lambda r: Hollow()).transform('a')))", "ok"),
    ("extract gives hollow list, kept", "expect(['a'], go(merge(extract_func=lambda r: Hollow(), on_error='keep').transform('a')))", "ok"),
    ("extract raises", "go(merge(extract_func=lambda r: 1 / 0).transform('a'))", "ZeroDivisionError"),
    ("extract replaced by non-callable", "go(one(extract_func=5).transform('a'))", "TypeError"),
    ("combine replaced by non-callable", "go(merge(combine_func=5).transform(['a']))", "TypeError"),
    ("combine raises", "go(merge(combine_func=lambda q: 1 / 0).transform({'h': ['a']}))", "ZeroDivisionError"),
    ("dictionary items fail", "go(merge().transform(ValuesBoom(a='b')))", "any"),
    ("keywords not strings", "go(one().transform({1: 'a'}))", "TypeError"),
    ("keyword named self", "go(one().transform({'self': 'a'}))", "any"),
    ("keyword named slot", "go(one().transform({'slot': 'retry'}))", "any"),
    ("5,000 inputs", "expect(5000, len(go(one().transform([str(i) for i in range(5000)]))))", "ok"),
    ("million-character query", "expect(1, len(go(merge().transform(['q' * 1_000_000, 'r']))))", "ok"),
]

SQL = [
    ("max_retries a string", "sql(max_retries='2')", "TypeError"),
    ("max_retries huge", "expect(['SELECT 1'], go(sql(max_retries=10**30, repair='SELECT 1', value=BAD).transform('q')))", "ok"),
    ("max_retries float at use", "go(sql(repair='SELECT 1', value=BAD, max_retries=1.5).transform('q'))", "TypeError"),
    ("max_retries negative later", "go((lambda t: (setattr(t, 'max_retries', -3), t)[1])(sql(value=BAD)).transform('q'))", "RetrievalValueError"),
    ("max_retries unprintable later", "go((lambda t: (setattr(t, 'max_retries', StrBoom()), t)[1])(sql(value=BAD)).transform('q'))", "any"),
    ("retry_params an int", "sql(retry_params=5)", "TypeError"),
    ("retry_params iteration raises later", "go((lambda t: (setattr(t, 'retry_params', IterBoom(['x'])), t)[1])(sql(repair='SELECT 1', value=BAD)).transform('q'))", "any"),
    ("dialect not a string", "go(sql(dialect=5).transform('q'))", "RetrievalValueError"),
    ("repair gives None", "go(sql(repair=None, value=BAD, retry_extract_func=lambda r: None, max_retries=1, retry_lm_invoker=answer('x')).transform('q'))", "RetrievalValueError"),
    ("repair extractor raises", "go(sql(repair='x', value=BAD, retry_extract_func=lambda r: 1 / 0).transform('q'))", "ZeroDivisionError"),
    ("repair gives unprintable", "go(sql(repair='x', value=BAD, retry_extract_func=lambda r: StrBoom()).transform('q'))", "Boom"),
    ("first step gives non-strings", "go(type('T', (TextToSQLQueryTransformer,), {'_transform': lambda self, q: gives([5])})(lm_invoker=answer('x')).transform('q'))", "AttributeError"),
    ("first step gives more results than inputs", "go(type('T', (TextToSQLQueryTransformer,), {'_transform': lambda self, q: gives(['SELECT 1'] * 3)})(lm_invoker=answer('x')).transform(['a']))", "any"),
    ("first step gives a non-list", "go(type('T', (TextToSQLQueryTransformer,), {'_transform': lambda self, q: gives(5)})(lm_invoker=answer('x')).transform('q'))", "TypeError"),
    ("million-character SQL", "go(sql(value='SELECT ' + 'a + ' * 250_000 + '1').transform('q'))", "any"),
    ("deeply nested SQL", "go(sql(value='SELECT ' + '(' * 5000 + '1' + ')' * 5000).transform('q'))", "any"),
    ("validate replaced by non-callable", "with_validate(5, lambda: sql().transform('q'))", "RetrievalValueError"),
]

GROUPS = {
    "base": (BASE, "expect(['q'], go(NoOpQueryTransformer().transform('q')))"),
    "language model": (LM, "expect(['x'], go(one().transform('a')))"),
    "text to sql": (SQL, "expect(['SELECT 1'], go(sql(value='```sql\\nSELECT 1\\n```').transform('q')))"),
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases, sanity = GROUPS[group]
    out = run_py(program(PRELUDE, cases, sanity), timeout=300, flags=("-X", "dev"))
    assert mismatches(out, cases) == []
