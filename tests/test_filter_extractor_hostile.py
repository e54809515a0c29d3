"""Hostile input at every entry of query understanding: malformed catalogues and
rules, catastrophic patterns, models answering garbage, objects that fail when
touched. Each group runs in its own interpreter with the debug memory hooks on."""

from __future__ import annotations

import pytest

from hostile import mismatches, program

PRELUDE = r'''
import asyncio, re, signal, sys
from typing import Literal
from vexo_datastore.core.filters.schema import FilterOperator, QueryOptions
from vexo_inference.lm_invoker.callable_lm_invoker import CallableLMInvoker
from vexo_inference.schema.lm_output import LMOutput
from vexo_retrieval.filter_extractor import (
    FieldDescriptor, FieldExtractionRule, LMFilterExtractor, MetadataCatalog,
    RuleBasedFilterConfig, RuleBasedFilterExtractor,
)
from vexo_retrieval.filter_extractor.schema import VectorRetrieverParams
from vexo_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor
from vexo_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules import DefaultRetrievalSchema

EQ, IN = FilterOperator.EQ, FilterOperator.IN

class Boom(Exception):
    pass

class ReprBoom(str):
    def __repr__(self):
        raise Boom("repr")

class EqBoom:
    def __eq__(self, other):
        raise Boom("eq")
    __hash__ = object.__hash__

class StripBoom(str):
    def strip(self, *a):
        raise Boom("strip")

def arun(coro):
    return asyncio.run(coro)

def rules(**field_rules):
    return RuleBasedFilterConfig(query_filter={k: FieldExtractionRule(rule=r, operator=o) for k, (r, o) in field_rules.items()})

def rb(config, catalog=None, params=None):
    return RuleBasedFilterExtractor(config, catalog, params)

def extract(config, query="dept HR", catalog=None):
    return arun(rb(config, catalog).extract(query))

def raw_config(**fields):
    return RuleBasedFilterConfig.model_construct(**{"query": None, "query_filter": None, "query_options": None, **fields})

def raw_rule(rule, operator=EQ):
    return FieldExtractionRule.model_construct(rule=rule, operator=operator)

def raw_catalog(*fields):
    return MetadataCatalog.model_construct(fields=list(fields))

def raw_field(name="dept", python_type=str, allowed_values=None, allowed_operators=(EQ, IN)):
    return FieldDescriptor.model_construct(name=name, python_type=python_type, allowed_values=allowed_values,
                                           allowed_operators=list(allowed_operators) if allowed_operators is not None else None)

GOOD = MetadataCatalog(fields=[FieldDescriptor(name="dept", python_type=str)])

def interrupted(pattern, text):
    """Runs the extraction with an alarm that raises into the regex engine."""
    def alarm(signum, frame):
        raise TimeoutError("alarm")
    old = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        return extract(rules(dept=(pattern, EQ)), text)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)

def lm(answer):
    return CallableLMInvoker(lambda messages: answer(messages) if callable(answer) else answer)

def lm_extract(answer, catalog=GOOD):
    return arun(LMFilterExtractor(lm(answer), catalog).extract("q"))

def nested(depth):
    f = {"key": "dept", "operator": "eq", "value": "x"}
    for _ in range(depth):
        f = {"filters": [f]}
    return {"query": "q", "query_filter": f}

class Processor:
    def __init__(self, answer):
        self.answer = answer
    async def process(self, **kwargs):
        return self.answer(kwargs) if callable(self.answer) else self.answer

def params(answer, validator=None, **kwargs):
    return arun(LMBasedRetrievalParameterExtractor(Processor(answer), validator).extract_parameters("q", **kwargs))

class KeysBoom(dict):
    def keys(self):
        raise Boom("keys")
'''

RULES = [
    ("config None", "rb(None)", "AttributeError"),
    ("config not a config", "rb(5)", "AttributeError"),
    ("query_filter a list", "rb(raw_config(query_filter=[1, 2]))", "AttributeError"),
    ("query_filter values not rules", "rb(raw_config(query_filter={'a': 5}))", "AttributeError"),
    ("rule not compilable", "rb(rules(dept=('(', EQ)))", "PatternError"),
    ("rule bytes pattern", "extract(raw_config(query_filter={'dept': raw_rule(re.compile(b'x'))}))", "TypeError"),
    ("rule neither pattern nor callable", "extract(raw_config(query_filter={'dept': raw_rule(5)}))", "AttributeError"),
    ("query rule not a pattern", "extract(raw_config(query=5))", "AttributeError"),
    ("field operator not an operator", "extract(raw_config(query_filter={'dept': raw_rule('x', 'between')}), 'x')", "ValidationError"),
    ("catalogue fields None", "rb(rules(), MetadataCatalog.model_construct(fields=None))", "TypeError"),
    ("catalogue of garbage", "rb(rules(), raw_catalog(5, None))", "AttributeError"),
    ("descriptor type without adapter", "rb(rules(), raw_catalog(raw_field(python_type=object())))", "any"),
    ("allowed operators None", "rb(rules(dept=('x', EQ)), raw_catalog(raw_field(allowed_operators=None)))", "TypeError"),
    ("allowed values not a list", "extract(rules(dept=('dept (\\\\w+)', EQ)), catalog=raw_catalog(raw_field(allowed_values=5)))", "TypeError"),
    ("allowed values compare fails", "extract(rules(dept=('dept (\\\\w+)', EQ)), catalog=raw_catalog(raw_field(allowed_values=[EqBoom()])))", "Boom"),
    ("tuple key", "rb(raw_config(query_filter={('a',): raw_rule('x')}), GOOD)", "RetrievalValueError"),
    ("key repr fails", "rb(raw_config(query_filter={ReprBoom('k'): raw_rule('x')}), GOOD)", "Boom"),
    ("callable raw repr fails", "extract(rules(dept=(lambda t: [ReprBoom('x')], EQ)), catalog=raw_catalog(raw_field(python_type=int)))", "Boom"),
    ("callable returns a str subclass", "expect_value(extract(rules(dept=(lambda t: StripBoom('x'), EQ))), 'x')", "ok"),
    ("query callable returns failing strip", "extract(RuleBasedFilterConfig(query=lambda t: StripBoom(' x ')))", "Boom"),
    ("query options raise", "extract(RuleBasedFilterConfig(query_options=lambda t: 1 / 0))", "ZeroDivisionError"),
    ("params class raises", "arun(rb(RuleBasedFilterConfig(), None, lambda: 1 / 0).extract('x'))", "ZeroDivisionError"),
    ("params class returns garbage", "arun(rb(RuleBasedFilterConfig(), None, lambda: 5).extract('x'))", "ValidationError"),
    ("catastrophic pattern interrupted", "interrupted('(a+)+$', 'a' * 64 + 'b')", "TimeoutError"),
    ("huge input", "expect_value(extract(rules(dept=('dept (\\\\w+)$', EQ)), 'x ' * 500_000 + 'dept HR'), 'HR')", "ok"),
    ("10,000 rules", "expect_count(extract(RuleBasedFilterConfig(query_filter={f'k{i}': FieldExtractionRule(rule='(dept)', operator=EQ) for i in range(10_000)})), 10_000)", "ok"),
    ("null character", "expect_value(extract(rules(dept=('dept (.)', EQ)), 'dept \\x00'), '\\x00')", "ok"),
    ("lone surrogate", "expect_value(extract(rules(dept=('dept (.)', EQ)), 'dept \\ud800'), '\\ud800')", "ok"),
]

RULES_HELPERS = r'''
def expect_value(result, value):
    got = result.query_filter.filters[0].value
    if got != value:
        raise AssertionError(f"expected {value!r}, got {got!r}")
    return got

def expect_count(result, n):
    got = len(result.query_filter.filters)
    if got != n:
        raise AssertionError(f"expected {n} clauses, got {got}")
    return got
'''

LM = [
    ("answer None", "lm_extract(None)", "RetrievalValueError"),
    ("answer text", "lm_extract('{not json')", "RetrievalValueError"),
    ("answer list of texts", "lm_extract(['a', 'b'])", "RetrievalValueError"),
    ("answer number", "lm_extract(5)", "TypeError"),
    ("answer wrong shape", "lm_extract({'query': ['q']})", "ValidationError"),
    ("answer unknown key", "lm_extract({'query': 'q', 'query_filter': {'filters': [{'key': 'nope', 'operator': 'eq', 'value': 1}]}})", "ValidationError"),
    ("answer nested 50", "lm_extract(nested(50))", "ok"),
    ("answer nested 5,000", "lm_extract(nested(5_000))", "RecursionError"),
    ("answer huge", "lm_extract({'query': 'q' * 2_000_000})", "ok"),
    ("answer raises", "lm_extract(lambda m: 1 / 0)", "ZeroDivisionError"),
    ("parse returns garbage", "arun(type('X', (LMFilterExtractor,), {'_parse_structured_output': lambda self, o: object()})(lm({}), GOOD).extract('q'))", "ValidationError"),
    ("prompt missing", "arun(type('X', (LMFilterExtractor,), {})(type('I', (), {'response_schema': None, 'invoke': lambda self, m: None})(), GOOD).extract('q'))", "AttributeError"),
    ("catalogue None", "LMFilterExtractor(lm({}), None)", "AttributeError"),
    ("catalogue of garbage", "LMFilterExtractor(lm({}), raw_catalog(5))", "AttributeError"),
    ("descriptor operators None", "LMFilterExtractor(lm({}), raw_catalog(raw_field(allowed_operators=None)))", "TypeError"),
    ("descriptor no operators", "LMFilterExtractor(lm({}), raw_catalog(raw_field(allowed_operators=())))", "any"),
    ("descriptor type object", "LMFilterExtractor(lm({}), raw_catalog(raw_field(python_type=object())))", "TypeError"),
    ("descriptor values unhashable", "LMFilterExtractor(lm({}), raw_catalog(raw_field(allowed_values=[[1], {'a': 1}])))", "ok"),
    ("params type garbage", "LMFilterExtractor(lm({}), GOOD, 5)", "TypeError"),
    ("300 fields", "LMFilterExtractor(lm({}), MetadataCatalog(fields=[FieldDescriptor(name=f'f{i}', python_type=int) for i in range(300)]))", "ok"),
    ("schema from a catalogue reflected", "MetadataCatalog.from_pydantic(type('M', (), {'model_fields': 5}), 'a')", "TypeError"),
    ("reflect a non-model", "MetadataCatalog.from_pydantic(5, 'a')", "RetrievalValueError"),
    ("reflect with prefix None", "MetadataCatalog.from_pydantic(VectorRetrieverParams, None)", "AttributeError"),
    ("descriptor type repr fails", "FieldDescriptor(name='a', python_type=type('T', (), {'__repr__': lambda s: 1 / 0})())", "ZeroDivisionError"),
]

PARAMS = [
    ("answer garbage", "expect_empty(params(object()))", "ok"),
    ("answer raises", "expect_empty(params(lambda kw: 1 / 0))", "ok"),
    ("answer dict with bad keys, model validator", "params({1: 2}, DefaultRetrievalSchema)", "RetrievalRuntimeError"),
    ("answer dict whose keys fail", "params(KeysBoom(query='q'), DefaultRetrievalSchema)", "ok"),
    ("schema not a schema", "params({'query': 'q'}, {'type': 5})", "RetrievalRuntimeError"),
    ("schema recursion", "params({'query': 'q'}, {'$ref': '#'})", "RetrievalRuntimeError"),
    ("many keywords", "expect_len(params(lambda kw: kw, **{f'k{i}': i for i in range(500)}), 501)", "ok"),
    ("processor None", "expect_empty(arun(LMBasedRetrievalParameterExtractor(None).extract_parameters('q')))", "ok"),
    ("query surrogate", "params({'query': '\\ud800'}, DefaultRetrievalSchema)", "ok"),
]

PARAMS_HELPERS = r'''
def expect_empty(result):
    if result != {}:
        raise AssertionError(f"expected an empty dict, got {result!r}")
    return result

def expect_len(result, n):
    if len(result) != n:
        raise AssertionError(f"expected {n} entries, got {len(result)}")
    return result
'''

GROUPS = {
    "rules": (RULES, PRELUDE + RULES_HELPERS, "expect_value(extract(rules(dept=('dept (\\\\w+)', EQ))), 'HR')"),
    "lm": (LM, PRELUDE, "lm_extract({'query': 'q'})"),
    "params": (PARAMS, PRELUDE + PARAMS_HELPERS, "params({'query': 'q'}, DefaultRetrievalSchema)"),
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases, prelude, sanity = GROUPS[group]
    out = run_py(program(prelude, cases, sanity), timeout=300, flags=("-X", "dev"))
    assert mismatches(out, cases) == []
