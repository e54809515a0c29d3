"""The rule-based filter extractor: rule compilation against a catalogue, and
extraction of the search text, filter clauses, options and parameters."""

from __future__ import annotations

import asyncio
import copy
import pickle
import random
import re
from datetime import date
from typing import Literal, Set

import pytest
from pydantic import TypeAdapter, ValidationError

from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import (
    FilterClause,
    FilterCondition,
    FilterOperator,
    QueryFilter,
    QueryOptions,
)
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.filter_extractor import (
    FieldDescriptor,
    FieldExtractionRule,
    FilterExtractionResult,
    MetadataCatalog,
    RuleBasedFilterConfig,
    RuleBasedFilterExtractor,
)
from vexo_retrieval.filter_extractor import rule_based_filter_extractor as module
from vexo_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
from vexo_retrieval.filter_extractor.schema import HybridRetrieverParams, VectorRetrieverParams

EQ, IN, ARRAY_CONTAINS = FilterOperator.EQ, FilterOperator.IN, FilterOperator.ARRAY_CONTAINS


def run(coro):
    return asyncio.run(coro)


def rule(pattern, operator=EQ):
    return FieldExtractionRule(rule=pattern, operator=operator)


def catalog(*fields):
    return MetadataCatalog(fields=[FieldDescriptor(name=n, python_type=t, **kw) for n, t, kw in fields])


def extract(text, rules=None, metadata_catalog=None, params=None, **config):
    config.setdefault("query_filter", rules)
    extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(**config), metadata_catalog, params)
    return run(extractor.extract(text))


def clauses(result):
    if result.query_filter is None:
        return None
    return [(c.key, c.value, c.operator) for c in result.query_filter.filters]


class TestConstruction:
    def test_state(self):
        cat = catalog(("department", str, {}), ("year", int, {}))
        config = RuleBasedFilterConfig(query="q: (.*)", query_filter={"year": rule(r"(\d{4})")})
        extractor = RuleBasedFilterExtractor(config, cat, VectorRetrieverParams)
        assert isinstance(extractor, BaseFilterExtractor)
        assert extractor._rules is config and extractor._catalog is cat
        assert extractor._retrieval_params_type is VectorRetrieverParams
        assert list(extractor._catalog_lookup) == ["department", "year"]
        assert extractor._catalog_lookup["year"] is cat.fields[1]
        assert list(extractor._type_adapters) == ["department", "year"]
        assert all(isinstance(a, TypeAdapter) for a in extractor._type_adapters.values())
        assert extractor._compiled_query.pattern == "q: (.*)" and extractor._compiled_query.flags == re.UNICODE
        compiled, field_rule = extractor._compiled_fields["year"]
        assert isinstance(compiled, re.Pattern) and field_rule is config.query_filter["year"]

    def test_empty_configuration(self):
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig())
        assert extractor._compiled_query is None and extractor._compiled_fields == {}
        assert extractor._catalog is None and extractor._retrieval_params_type is None
        assert extractor._catalog_lookup == {} and extractor._type_adapters == {}
        empty = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={}), MetadataCatalog(fields=[]))
        assert empty._compiled_fields == {}

    def test_rules_are_compiled_once(self):
        pattern = re.compile("x")
        fn = lambda text: None  # noqa: E731
        config = RuleBasedFilterConfig(
            query=pattern, query_filter={"a": rule(fn), "b": rule(pattern), "c": rule("(?i)dept (\\w+)")}
        )
        extractor = RuleBasedFilterExtractor(config)
        assert extractor._compiled_query is pattern
        assert extractor._compiled_fields["a"][0] is fn
        assert extractor._compiled_fields["b"][0] is pattern
        assert extractor._compiled_fields["c"][0].pattern == "(?i)dept (\\w+)"
        assert list(extractor._compiled_fields) == ["a", "b", "c"]
        # Changing the configuration afterwards changes nothing.
        config.query = "other"
        config.query_filter["a"] = rule("zzz")
        assert extractor._compiled_query is pattern and extractor._compiled_fields["a"][0] is fn

    def test_extraction_compiles_nothing(self, monkeypatch):
        config = RuleBasedFilterConfig(query="q (.*)", query_filter={"a": rule("a=(\\w+)")})
        extractor = RuleBasedFilterExtractor(config)
        compiled = []
        real = re.compile
        monkeypatch.setattr(re, "compile", lambda *args: compiled.append(args) or real(*args))
        for _ in range(3):
            assert clauses(run(extractor.extract("q a=1"))) == [("a", "1", EQ)]
        assert compiled == []
        RuleBasedFilterExtractor(config)
        assert len(compiled) == 2

    def test_compile_rule(self):
        assert RuleBasedFilterExtractor._compile_rule("").pattern == ""
        assert RuleBasedFilterExtractor._compile_rule("a").flags == re.compile("a").flags
        anything = object()
        assert RuleBasedFilterExtractor._compile_rule(anything) is anything

    @pytest.mark.parametrize(
        ("rules", "message"),
        [
            ({"dept": rule("x")},
             "query_filter key 'dept' is not in metadata_catalog; valid keys: ['category', 'department']. "
             "Use one of the valid keys and retry."),
            ({"dept": rule("(")}, "query_filter key 'dept' is not in metadata_catalog"),
            ({"department": rule("(", FilterOperator.GT)},
             "field 'department': operator <FilterOperator.GT: 'gt'> is not in allowed_operators "
             "[<FilterOperator.EQ: 'eq'>, <FilterOperator.IN: 'in'>]. Use one of the allowed operators and retry."),
            ({"x": rule("a"), "y": rule("b")}, "query_filter key 'x'"),
            ({"category": rule("a"), "y": rule("b"), "x": rule("c")}, "query_filter key 'y'"),
        ],
    )
    def test_catalogue_checks(self, rules, message):
        cat = catalog(("department", str, {"allowed_operators": [EQ, IN]}), ("category", str, {}))
        with pytest.raises(RetrievalValueError) as info:
            RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter=rules), cat)
        assert str(info.value).startswith(message)

    def test_empty_catalogue_lists_no_keys(self):
        with pytest.raises(RetrievalValueError, match=r"valid keys: \[\]\. "):
            RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"a": rule("a")}), MetadataCatalog(fields=[]))

    def test_bad_patterns_raise_the_regex_error(self):
        with pytest.raises(re.error):
            RuleBasedFilterExtractor(RuleBasedFilterConfig(query="("))
        with pytest.raises(re.error):
            RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"any.key": rule("[", FilterOperator.GT)}))
        # The query rule is compiled first, whatever is wrong with the field rules.
        with pytest.raises(re.error):
            RuleBasedFilterExtractor(
                RuleBasedFilterConfig(query="(", query_filter={"nope": rule("x")}), MetadataCatalog(fields=[])
            )

    def test_namesakes_later_descriptor_wins(self):
        cat = catalog(("n", str, {"allowed_operators": [EQ]}), ("n", int, {"allowed_operators": [IN]}))
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"n": rule(r"(\d+)", IN)}), cat)
        assert extractor._catalog_lookup["n"] is cat.fields[1]
        with pytest.raises(RetrievalValueError, match="operator"):
            RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"n": rule("x", EQ)}), cat)
        assert run(extractor.extract("n 42")).query_filter.filters[0].value == [42]

    def test_type_adapter_errors_propagate(self):
        class NoAdapter:
            pass

        cat = MetadataCatalog.model_construct(
            fields=[FieldDescriptor.model_construct(name="x", python_type=NoAdapter, allowed_operators=[EQ])]
        )
        with pytest.raises(Exception) as info:
            RuleBasedFilterExtractor(RuleBasedFilterConfig(), cat)
        assert not isinstance(info.value, RetrievalValueError)

    def test_module_words(self):
        assert module._BOOL_TRUE_VALUES == frozenset({"1", "true", "yes"})
        assert module._BOOL_FALSE_VALUES == frozenset({"0", "false", "no"})


class TestQueryRule:
    @pytest.mark.parametrize(
        ("query_rule", "text", "expected"),
        [
            (None, "  hello world \n", "hello world"),
            (r"(?P<value>.*)", "  whole input  ", "whole input"),
            (r"find (?P<value>\w+) in (\w+)", "please find cats in town", "cats"),
            (r"find (\w+) in (\w+)", "please find cats in town", "cats"),
            (r"find \w+", "please find cats now", "find cats"),
            (r"(\d+)|none", "none here", "none"),
            (r"cats", "dogs and cats", "cats"),
            (lambda text: "  from callable ", "x", "from callable"),
        ],
    )
    def test_search_text(self, query_rule, text, expected):
        assert extract(text, query=query_rule).query == expected

    @pytest.mark.parametrize(
        ("query_rule", "message"),
        [
            (lambda text: None, "query rule produced no match for input: ' in put '. Adjust the rule pattern"),
            (r"zzz", "query rule produced no match for input: ' in put '. "),
            (lambda text: 5, "query rule callable returned an unsupported value: 5. Return a string or None"),
            (lambda text: "   ", "query rule extracted empty string from input: ' in put '. Adjust the rule"),
            (r"\s+", "query rule extracted empty string from input: ' in put '."),
        ],
    )
    def test_errors(self, query_rule, message):
        with pytest.raises(RetrievalValueError) as info:
            extract(" in put ", query=query_rule)
        assert str(info.value).startswith(message)
        assert info.value.__cause__ is None

    def test_query_rule_error_comes_before_field_rules(self):
        seen = []
        with pytest.raises(RetrievalValueError):
            extract("x", {"a": rule(lambda t: seen.append(t))}, query="zzz")
        assert seen == []

    def test_value_group_outside_the_match_gives_no_match(self):
        # The chosen group took no part in the match: treated as no match.
        with pytest.raises(RetrievalValueError, match="no match"):
            extract("b", query=r"(?P<value>a)|b")
        assert clauses(extract("b", {"f": rule(r"(?P<value>a)|b")})) is None
        assert clauses(extract("b", {"f": rule(r"(a)|(b)")})) is None


class TestFieldRules:
    def test_department_hr_gives_one_eq_clause(self):
        result = extract("documents from department HR", {"department": rule(r"department (\w+)")})
        assert isinstance(result, FilterExtractionResult)
        assert type(result.query_filter) is QueryFilter
        assert result.query_filter.condition is FilterCondition.AND
        (clause,) = result.query_filter.filters
        assert type(clause) is FilterClause
        assert (clause.key, clause.value, clause.operator) == ("department", "HR", EQ)
        assert result.query == "documents from department HR"
        assert isinstance(result.query_options, QueryOptions) and result.retriever_params is None

    def test_rules_apply_to_the_original_input_in_rule_order(self):
        rules = {
            "z": rule(r"z=(\w+)"),
            "missing": rule(r"nothing"),
            "a": rule(lambda text: text),
            "empty": rule(r"e=(\w*)"),
        }
        result = extract(" z=1 e= ", rules, query=r"z=(\w+)")
        assert result.query == "1"
        assert clauses(result) == [("z", "1", EQ), ("a", " z=1 e= ", EQ), ("empty", "", EQ)]

    def test_no_match_gives_no_filter(self):
        result = extract("hello", {"a": rule("zzz"), "b": rule(lambda t: None)}, query_options=None)
        assert result.query_filter is None and result.query == "hello"

    def test_callable_values_are_passed_as_returned(self):
        value = {"any": "thing"}
        assert clauses(extract("x", {"a": rule(lambda t: value, IN)})) == [("a", value, IN)]

    def test_collection_operator_without_catalogue_keeps_the_string(self):
        assert clauses(extract("tag HR", {"tag": rule(r"tag (\w+)", IN)})) == [("tag", "HR", IN)]


# A replacement of TypeAdapter.validate_python as instrumentation makes one: it wraps
# pydantic's own (taking its name), records each value and marks each result.
REPLACED_VALIDATE = r"""
import asyncio, functools, json, types

SEEN = []

def marking(original):
    @functools.wraps(original)
    def validate_python(self, value, /, **kwargs):
        SEEN.append(value)
        result = original(self, value, **kwargs)
        return result + "!" if isinstance(result, str) else result * 10 if type(result) is int else result
    return validate_python

def extractor():
    from vexo_datastore.core.filters.schema import FilterOperator
    from vexo_retrieval.filter_extractor import (
        FieldDescriptor, FieldExtractionRule, MetadataCatalog, RuleBasedFilterConfig, RuleBasedFilterExtractor)

    EQ, CONTAINS = FilterOperator.EQ, FilterOperator.ARRAY_CONTAINS
    fields = {"dept": str, "n": int, "tags": list[str], "score": float}
    rules = {"dept": (r"dept (\w+)", EQ), "n": (r"n (\d+)", EQ), "tags": (r"tag (\w+)", CONTAINS),
             "score": (lambda text: 3, EQ)}
    return RuleBasedFilterExtractor(
        RuleBasedFilterConfig(query_filter={k: FieldExtractionRule(rule=r, operator=o) for k, (r, o) in rules.items()}),
        MetadataCatalog(fields=[FieldDescriptor(name=k, python_type=t) for k, t in fields.items()]))

def extraction(ex):
    SEEN.clear()
    result = asyncio.run(ex.extract("dept HR n 42 tag IT"))
    return [[c.key, c.value] for c in result.query_filter.filters], list(SEEN)
"""

class TestCatalogueResolution:
    @pytest.mark.parametrize(
        ("python_type", "raw", "expected"),
        [
            (bool, "TRUE", True), (bool, "Yes", True), (bool, "1", True),
            (bool, "False", False), (bool, "NO", False), (bool, "0", False),
            (int, "42", 42), (float, "3", 3.0), (str, "HR", "HR"),
            (date, "2024-05-01", date(2024, 5, 1)),
            (Literal["a", "b"], "b", "b"),
        ],
    )
    def test_scalar_coercion(self, python_type, raw, expected):
        result = extract("x", {"f": rule(lambda t: raw)}, catalog(("f", python_type, {})))
        ((_, value, _),) = clauses(result)
        assert value == expected and type(value) is type(expected)

    @pytest.mark.parametrize(
        ("python_type", "raw"),
        [(bool, "on"), (bool, "y"), (bool, " yes"), (int, "4x2"), (Literal["a"], "c"), (list[str], "HR")],
    )
    def test_coercion_errors(self, python_type, raw):
        with pytest.raises(RetrievalValueError) as info:
            extract("x", {"f": rule(lambda t: raw)}, catalog(("f", python_type, {})))
        assert str(info.value) == (
            f"field 'f': extracted value {raw!r} cannot be coerced to {python_type!r}. "
            "Provide a value of the expected type and retry."
        )
        assert (info.value.__cause__ is None) == (python_type is bool)

    def test_coercion_error_is_chained_to_the_validation_error(self):
        with pytest.raises(RetrievalValueError) as info:
            extract("n 4x2", {"n": rule(r"n (\S+)")}, catalog(("n", int, {})))
        assert isinstance(info.value.__cause__, ValidationError)

    def test_callable_values_are_validated_not_converted(self):
        cat = catalog(("f", float, {}))
        assert clauses(extract("x", {"f": rule(lambda t: 3)}, cat)) == [("f", 3, EQ)]
        assert type(clauses(extract("x", {"f": rule(lambda t: 3)}, cat))[0][1]) is int
        with pytest.raises(RetrievalValueError) as info:
            extract("x", {"f": rule(lambda t: [1])}, cat)
        assert str(info.value) == (
            "field 'f': callable returned [1], expected <class 'float'>. Provide a value of the expected type and retry."
        )
        assert isinstance(info.value.__cause__, ValidationError)

    def test_allowed_values(self):
        cat = catalog(("n", int, {"allowed_values": [1, 42]}), ("none", str, {"allowed_values": []}))
        assert clauses(extract("n 42", {"n": rule(r"n (\d+)")}, cat)) == [("n", 42, EQ)]
        with pytest.raises(RetrievalValueError) as info:
            extract("n 7", {"n": rule(r"n (\d+)")}, cat)
        assert str(info.value) == (
            "field 'n': extracted value 7 is not in allowed_values [1, 42]. Use one of the allowed values and retry."
        )
        with pytest.raises(RetrievalValueError, match="is not in allowed_values \\[\\]"):
            extract("x", {"none": rule("x")}, cat)

    def test_empty_match_is_a_value(self):
        cat = catalog(("s", str, {"allowed_values": ["a"]}))
        with pytest.raises(RetrievalValueError, match="extracted value '' is not in allowed_values"):
            extract("s=", {"s": rule(r"s=(\w*)")}, cat)

    def test_collection_values(self):
        cat = catalog(("dept", str, {"allowed_values": ["HR", "IT"]}), ("n", int, {}))
        assert clauses(extract("dept HR", {"dept": rule(r"dept (\w+)", IN)}, cat)) == [("dept", ["HR"], IN)]
        both = ["HR", "IT"]
        ((_, value, _),) = clauses(extract("x", {"dept": rule(lambda t: both, IN)}, cat))
        assert value == both and value is not both
        assert clauses(extract("x", {"n": rule(lambda t: ["1", 2], IN)}, cat)) == [("n", [1, 2], IN)]
        with pytest.raises(RetrievalValueError) as info:
            extract("x", {"dept": rule(lambda t: "HR, IT", IN)}, cat)
        assert str(info.value) == (
            "field 'dept': list element 'HR, IT' is not in allowed_values ['HR', 'IT']. Use only allowed values and retry."
        )
        with pytest.raises(RetrievalValueError) as info:
            extract("x", {"n": rule(lambda t: ["1", "b", "c"], IN)}, cat)
        assert str(info.value) == (
            "field 'n': list element 'b' cannot be coerced to <class 'int'>. Provide a value of the expected type and retry."
        )
        assert isinstance(info.value.__cause__, ValidationError)

    def test_str_fields_give_what_their_adapter_gives(self):
        class Text(str):
            pass

        cat = catalog(("dept", str, {}), ("tags", list[str], {}))
        rules = {"dept": rule(lambda t: Text("HR")), "tags": rule(lambda t: [Text("a"), "b"], IN)}
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter=rules), cat)
        dept, tags = run(extractor.extract("x")).query_filter.filters
        # A str subclass comes out as str, as the adapter makes it.
        assert (dept.value, type(dept.value)) == ("HR", str)
        assert tags.value == ["a", "b"] and [type(v) for v in tags.value] == [str, str]
        # Adapters put in place of the stored ones are the ones used, for plain str values too.
        from typing import Annotated

        from pydantic import AfterValidator

        upper = TypeAdapter(Annotated[str, AfterValidator(str.upper)])
        extractor._type_adapters["dept"] = upper
        extractor._item_type_adapters["tags"] = upper
        extractor._compiled_fields = extractor._compile_field_rules(
            {"dept": rule(r"dept (\w+)"), "tags": rule(r"tag (\w+)", IN)})
        assert clauses(run(extractor.extract("dept hr tag x"))) == [("dept", "HR", EQ), ("tags", ["X"], IN)]

        class Adapter:  # anything with validate_python; never hashed to be told from the stored ones
            def __hash__(self):
                raise AssertionError("hashed")

            def validate_python(self, value):
                return value * 2

        extractor._type_adapters["dept"] = Adapter()
        assert clauses(run(extractor.extract("dept hr"))) == [("dept", "hrhr", EQ)]

    @pytest.mark.parametrize(
        "replace",
        [
            # On the class, before the library is first imported.
            """
import pydantic.type_adapter as ta
own = ta.TypeAdapter.validate_python
ta.TypeAdapter.validate_python = marking(own)
ex = extractor()
replaced = extraction(ex)
ta.TypeAdapter.validate_python = own
""",
            # On the class, after extractions ran with pydantic's own.
            """
import pydantic.type_adapter as ta
ex = extractor()
extraction(ex)
own = ta.TypeAdapter.validate_python
ta.TypeAdapter.validate_python = marking(own)
replaced = extraction(ex)
ta.TypeAdapter.validate_python = own
""",
            # On each adapter the extractor holds.
            """
ex = extractor()
extraction(ex)
adapters = [*ex._type_adapters.values(), *ex._item_type_adapters.values()]
for a in adapters:
    a.validate_python = types.MethodType(marking(type(a).validate_python), a)
replaced = extraction(ex)
for a in adapters:
    del a.validate_python
""",
            # A subclass put in pydantic's place before the library is first imported.
            """
import pydantic, pydantic.type_adapter as ta
class Marking(ta.TypeAdapter):
    validate_python = marking(ta.TypeAdapter.validate_python)
ta.TypeAdapter = pydantic.TypeAdapter = Marking
ex = extractor()
replaced = extraction(ex)
del Marking.validate_python
""",
        ],
        ids=["class-before-import", "class-after-use", "instance", "subclass-before-import"],
    )
    def test_a_replaced_validate_python_gives_every_value(self, run_py_json, replace):
        out = run_py_json(REPLACED_VALIDATE + replace + "print(json.dumps([replaced, extraction(ex)]))")
        replaced, restored = out
        assert replaced == [[["dept", "HR!"], ["n", 420], ["tags", ["IT!"]], ["score", 3]], ["HR", "42", "IT", 3]]
        assert restored == [[["dept", "HR"], ["n", 42], ["tags", ["IT"]], ["score", 3]], []]

    def test_tuple_from_a_callable_is_one_element(self):
        cat = catalog(("pair", tuple[int, int], {}))
        assert clauses(extract("x", {"pair": rule(lambda t: (1, 2), IN)}, cat)) == [("pair", [(1, 2)], IN)]

    def test_boolean_collection_follows_the_adapter(self):
        cat = catalog(("flag", bool, {}))
        assert clauses(extract("x", {"flag": rule(lambda t: ["yes", "off"], IN)}, cat)) == [
            ("flag", [True, False], IN)]

    @pytest.mark.parametrize(
        ("query", "expected"),
        [("tag python", ["python"]), ("tag 42", ["42"])],
    )
    def test_list_field_elements_use_the_item_type(self, query, expected):
        cat = catalog(("tags", list[str], {}), ("sizes", list[int] | None, {}))
        result = extract(query, {"tags": rule(r"tag (\w+)", ARRAY_CONTAINS)}, cat)
        assert clauses(result) == [("tags", expected, ARRAY_CONTAINS)]
        sizes = extract("size 3", {"sizes": rule(r"size (\d+)", ARRAY_CONTAINS)}, cat)
        assert clauses(sizes) == [("sizes", [3], ARRAY_CONTAINS)]
        with pytest.raises(RetrievalValueError, match="list element 'x' cannot be coerced to"):
            extract("size x", {"sizes": rule(r"size (\w+)", ARRAY_CONTAINS)}, cat)

    @pytest.mark.parametrize(
        ("python_type", "raw", "expected"),
        [
            (set[str], "python", ["python"]),
            (frozenset[int] | None, "3", [3]),
            (Set[int], ["3", 4], [3, 4]),
            (tuple[int, ...], "3", [3]),
            (tuple, "x", ["x"]),
            (set, 3, [3]),
        ],
    )
    def test_set_and_tuple_field_elements_use_the_item_type(self, python_type, raw, expected):
        cat = catalog(("tags", python_type, {}))
        result = extract("x", {"tags": rule(lambda t: raw, ARRAY_CONTAINS)}, cat)
        assert clauses(result) == [("tags", expected, ARRAY_CONTAINS)]

    @pytest.mark.parametrize(
        ("python_type", "raw", "expected"),
        [(list[str], "python", ["python"]), (list[int] | None, ["3", 4], [3, 4]), (int, "7", [7])],
    )
    def test_a_key_without_a_stored_adapter_uses_the_descriptors_item_type(self, python_type, raw, expected):
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(), catalog(("other", str, {})))
        descriptor = FieldDescriptor(name="field", python_type=python_type)
        assert extractor._resolve_collection_value("field", raw, descriptor) == expected

    def test_single_tag_finds_chunks_with_array_contains(self):
        from vexo_datastore.data_store.in_memory import InMemoryDataStore

        store = InMemoryDataStore(
            chunks=[
                Chunk(id="a", content="intro", metadata={"tags": ["python", "rust"]}),
                Chunk(id="b", content="intro", metadata={"tags": ["go"]}),
            ]
        )
        cat = catalog(("tags", list[str], {}))
        result = extract("intro tag python", {"tags": rule(r"tag (\w+)", ARRAY_CONTAINS)}, cat)
        found = run(store.fulltext.retrieve(query="intro", filters=result.query_filter))
        assert [c.id for c in found] == ["a"]


class TestOptionsAndParams:
    def test_query_options_callable(self):
        seen = []

        def options(text):
            seen.append(text)
            return QueryOptions(limit=3)

        result = extract("  top 3  ", query_options=options)
        assert seen == ["  top 3  "] and result.query_options.limit == 3

        class MyOptions(QueryOptions):
            pass

        mine = MyOptions()
        assert extract("x", query_options=lambda t: mine).query_options is mine

    @pytest.mark.parametrize("returned", [None, {"limit": 3}, "3"])
    def test_query_options_of_the_wrong_kind(self, returned):
        with pytest.raises(RetrievalTypeError) as info:
            extract("x", query_options=lambda t: returned)
        assert str(info.value) == "The query_options callable returned an unsupported value. Return valid query options and retry."

    def test_options_are_read_at_each_extraction(self):
        config = RuleBasedFilterConfig()
        extractor = RuleBasedFilterExtractor(config)
        first = run(extractor.extract("x"))
        config.query_options = lambda t: QueryOptions(limit=9)
        assert first.query_options.limit is None
        assert run(extractor.extract("x")).query_options.limit == 9

    def test_params_are_new_per_extraction(self):
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(), None, HybridRetrieverParams)
        a, b = run(extractor.extract("x")), run(extractor.extract("x", [object()]))
        assert type(a.retriever_params) is HybridRetrieverParams and a.retriever_params is not b.retriever_params
        assert a.retriever_params.retriever_type == "hybrid"

    def test_order_of_failures(self):
        calls = []

        def options(text):
            calls.append("options")
            return QueryOptions()

        class Params(VectorRetrieverParams):
            def __init__(self):
                calls.append("params")
                super().__init__()

        cat = catalog(("n", int, {}))
        config = RuleBasedFilterConfig(query_filter={"n": rule(r"n (\w+)")}, query_options=options)
        extractor = RuleBasedFilterExtractor(config, cat, Params)
        with pytest.raises(RetrievalValueError):
            run(extractor.extract("n x"))
        assert calls == []
        config.query_options = lambda t: None
        with pytest.raises(RetrievalTypeError):
            run(extractor.extract("n 1"))
        assert calls == []
        config.query_options = options
        run(extractor.extract("n 1"))
        assert calls == ["options", "params"]

    def test_errors_of_collaborators_pass_unchanged(self):
        class Boom(Exception):
            pass

        def boom(text):
            raise Boom("rule")

        with pytest.raises(Boom):
            extract("x", {"a": rule(boom)})
        with pytest.raises(Boom):
            extract("x", query_options=boom)
        with pytest.raises(Boom):
            extract("x", query=boom)

    def test_history_is_ignored(self):
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"a": rule("(a)")}))
        plain = run(extractor.extract("a b"))
        with_history = run(extractor.extract("a b", [1, 2]))
        assert plain.model_dump() == with_history.model_dump()

    @pytest.mark.parametrize(
        "replace",
        [
            # On BaseModel, before the library is first imported.
            """
main.BaseModel.__init__ = marking_init(own)
ex = extractor()
replaced = records(ex)
main.BaseModel.__init__ = own
""",
            # On BaseModel, after extractions ran with pydantic's own.
            """
ex = extractor()
records(ex)
main.BaseModel.__init__ = marking_init(own)
replaced = records(ex)
main.BaseModel.__init__ = own
""",
            # On the records' classes, after extractions ran with pydantic's own.
            """
from vexo_datastore.core.filters.schema import FilterClause
from vexo_retrieval.filter_extractor import FilterExtractionResult
ex = extractor()
records(ex)
FilterClause.__init__ = FilterExtractionResult.__init__ = marking_init(own)
replaced = records(ex)
del FilterClause.__init__, FilterExtractionResult.__init__
""",
        ],
        ids=["base-before-import", "base-after-use", "record-classes-after-use"],
    )
    def test_a_replaced_init_makes_every_record(self, run_py_json, replace):
        # The result and its clauses are the records made by a class call each.
        out = run_py_json(
            REPLACED_VALIDATE
            + r"""
import sys
import pydantic.main as main

own = main.BaseModel.__init__

def marking_init(original):
    @functools.wraps(original)
    def __init__(self, /, **data):
        name = type(self).__name__
        SEEN.append(name)
        if name in ("FilterClause", "FilterExtractionResult"):  # the extraction's records
            data = {k: v + "!" if type(v) is str else v for k, v in data.items()}
        original(self, **data)
    return __init__

def records(ex):
    inits = []
    sys.setprofile(lambda frame, event, arg: inits.append(frame.f_code.co_qualname) if event == "call" else None)
    try:
        found, seen = extraction(ex)
        query = asyncio.run(ex.extract("dept HR")).query
    finally:
        sys.setprofile(None)
    return [found, query, seen, sum(q in ("BaseModel.__init__", "marking_init.<locals>.__init__") for q in inits)]
"""
            + replace
            + "print(json.dumps([replaced, records(ex)]))"
        )
        replaced, restored = out
        clauses = [["dept!", "HR!"], ["n!", 42], ["tags!", ["IT"]], ["score!", 3]]
        # Eight records (five, then three), each through the replacement and pydantic's own.
        assert replaced == [clauses, "dept HR!", ["FilterClause"] * 4 + ["FilterExtractionResult"], 16]
        # With pydantic's own back, every record is made without an interpreted __init__.
        assert restored == [[["dept", "HR"], ["n", 42], ["tags", ["IT"]], ["score", 3]], "dept HR", [], 0]


class TestHooks:
    def test_overridden_protected_methods_are_used(self):
        seen = []

        class Upper(RuleBasedFilterExtractor):
            def _resolve_field_value(self, key, raw, field_rule):
                seen.append((key, raw))
                return super()._resolve_field_value(key, raw, field_rule).upper()

            def _apply_query_rule(self, rule, original_input):
                return "rewritten"

        extractor = Upper(RuleBasedFilterConfig(query="x", query_filter={"d": rule(r"d (\w+)")}))
        result = run(extractor.extract("d hr"))
        assert result.query == "rewritten" and clauses(result) == [("d", "HR", EQ)]
        assert seen == [("d", "hr")]

    def test_instance_attribute_replaces_a_method(self):
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"d": rule(r"d (\w+)")}))
        extractor._apply_field_rule = lambda compiled, text: "fixed"
        assert clauses(run(extractor.extract("nothing"))) == [("d", "fixed", EQ)]

    def test_patterns_of_another_engine_work_through_their_own_methods(self):
        regex = pytest.importorskip("regex", reason="the regex package is not installed")

        class Unicode(RuleBasedFilterExtractor):
            @staticmethod
            def _compile_rule(rule):
                return regex.compile(rule) if isinstance(rule, str) else rule

        config = RuleBasedFilterConfig(
            query=r"^(?P<value>.*?)\s+in\s+\p{Lu}",
            query_filter={
                "city": rule(r"in (\p{Lu}\p{Ll}+)"),
                "dept": rule(r"dept (?P<value>\p{L}+)|nothing"),
                "word": rule(r"\p{Greek}+"),
                "absent": rule(r"\p{Han}+"),
            },
        )
        result = run(Unicode(config).extract("clinics in Zürich dept Ärzte λόγος"))
        assert result.query == "clinics"
        assert clauses(result) == [("city", "Zürich", EQ), ("dept", "Ärzte", EQ), ("word", "λόγος", EQ)]

    def test_protected_helpers_directly(self):
        m = re.search(r"(?P<value>a)(b)", "ab")
        assert RuleBasedFilterExtractor._extract_from_match(m) == "a"
        m = re.search(r"x(b)?", "x")
        assert RuleBasedFilterExtractor._extract_from_match(m) == "x"
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(), catalog(("n", int, {})))
        descriptor = extractor._catalog_lookup["n"]
        assert extractor._coerce_value("n", "7", descriptor) == 7
        assert extractor._resolve_scalar_value("n", "7", None) == "7"
        assert extractor._resolve_collection_value("n", "7", descriptor) == [7]
        assert extractor._validate_field_value("n", 7, descriptor) is None
        assert extractor._apply_field_rule(re.compile("q(.)"), "qz ") == "z"
        assert extractor._apply_field_rule(re.compile("none"), "qz") is None
        assert extractor._apply_query_rule(re.compile("q(.)"), "qz") == "z"


def _from_match(match):
    """The text a match contributes, as the extractor chooses it."""
    if "value" in match.re.groupindex:
        return match.group("value")
    return match.group(1) if match.lastindex is not None else match.group(0)


def _random_pattern(rng, depth=0):
    """A pattern over a small alphabet mixing every construct that ends or breaks a run of literal text."""
    atoms = ["a", "b", "c", "a", "b", "\\.", "\\-", "-", "{", "}", "]", "[ab]", "[]a]", "[^a]", ".", "\\d",
             "\\b", "\\B", "^", "$", "\\A", "\\Z", "(?=a)", "(?!b)", "(?<=a)", "(?<!b)", "(?#x)", "a{x}", "{}",
             "\\x61", "\\t"]
    quantifiers = ["", "", "", "?", "*", "+", "{2}", "{1,2}", "{,1}", "*?", "++"]
    items = []
    for _ in range(rng.randint(1, 6)):
        roll = rng.random()
        if roll < 0.12 and depth < 2:
            inner = _random_pattern(rng, depth + 1)
            item = rng.choice(["({})", "(?:{})", "(?P<value>{})", "(?i:{})"]).format(inner)
        elif roll < 0.16 and depth < 2:
            item = "(" + _random_pattern(rng, depth + 1) + "|" + _random_pattern(rng, depth + 1) + ")"
        else:
            item = rng.choice(atoms)
        items.append(item + rng.choice(quantifiers))
    pattern = "".join(items)
    if depth == 0 and rng.random() < 0.1:
        pattern += "|" + _random_pattern(rng, 1)
    return pattern


def _assert_extractions_match_a_plain_search(patterns, texts):
    """One rule per pattern: each text gives a clause for every pattern that re.search finds in it, in rule order."""
    rules = {f"r{i}": rule(p) for i, p in enumerate(patterns)}
    extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter=rules))
    for text in texts:
        expected = []
        for key, source in zip(rules, patterns):
            match = re.search(source, text)
            value = None if match is None else _from_match(match)
            if value is not None:
                expected.append((key, value.strip(), EQ))
        assert (clauses(run(extractor._extract(text))) or []) == expected, text


class TestPreparedRules:
    """What construction prepares for each rule (the text every match must hold and how far before it a match may
    start, the value group, whether the operator takes a list) gives the same results as reading everything at each
    extraction."""

    def test_results_match_a_plain_search_for_many_patterns(self):
        rng = random.Random(23)
        patterns = []
        while len(patterns) < 400:
            source = _random_pattern(rng)
            try:
                re.compile(source)
            except re.error:
                continue
            patterns.append(source)
        patterns += ["(?i)AB", "(?x) a b  # spaced", "ab(?#note)*c", "ab(?#note){2}", "A\\N{LATIN SMALL LETTER B}"]
        alphabet = "abc.-{}]\t AB"
        texts = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 14))) for _ in range(150)]
        texts += ["ab", "abc", "aab", "abab", "a.b", "{x}", "ab{x}", "AB", "ab ac", "Ab"]
        _assert_extractions_match_a_plain_search(patterns, texts)

    def test_results_match_a_plain_search_for_patterns_with_flags_escapes_and_wide_text(self):
        # Inline flags (whole-pattern and scoped), escapes that name one character, back-references,
        # conditionals, atomic groups, braces that are no quantifier, and letters that case folding
        # joins across widths (Kelvin sign, long s, dotted and dotless i, sharp s).
        rng = random.Random(29)
        atoms = ["a", "b", "k", "s", "\\.", "-", "{", "}", "]", "[ab]", "[^a]", ".", "\\d", "\\w", "\\s", "\\b",
                 "\\B", "^", "$", "\\A", "\\Z", "(?=a)", "(?<!b)", "(?#x)", "\\x61", "\\N{LATIN SMALL LETTER A}",
                 "\\u0062", "\\U00000063", "\\141", "\\0", "\\1", "(?P=n)", "(?>ab)", "K", "\u212a", "\u017f",
                 "\u00e9", "e\u0301", "\U0001f600", "a{", "a{1", "a{1,", "x{0}", "(?(1)a|b)", "\\\\", "\\ ", " ", "#",
                 "\\n", "\u0130", "\u0131", "\u00df", "\u1e9e"]
        quantifiers = ["", "", "", "", "?", "*", "+", "{2}", "{1,2}", "{,1}", "*?", "++", "{0}", "{1,}?", "?+"]
        scopes = ["({})", "(?:{})", "(?P<n>{})", "(?P<value>{})", "(?i:{})", "(?-i:{})", "(?x:{})", "(?s:{})", "(?a:{})"]

        def pattern(depth=0):
            items = []
            for _ in range(rng.randint(1, 6)):
                roll = rng.random()
                if roll < 0.15 and depth < 2:
                    item = rng.choice(scopes).format(pattern(depth + 1))
                elif roll < 0.2 and depth < 2:
                    item = "(" + pattern(depth + 1) + "|" + pattern(depth + 1) + ")"
                else:
                    item = rng.choice(atoms)
                items.append(item + rng.choice(quantifiers))
            flags = rng.choice(["(?i)", "(?x)", "(?a)", "(?s)", "(?m)", "(?ix)"]) if depth == 0 and rng.random() < 0.3 else ""
            return flags + "".join(items)

        patterns = []
        while len(patterns) < 200:
            source = pattern()
            try:
                re.compile(source)
            except (re.error, OverflowError):
                continue
            patterns.append(source)
        alphabet = "abcksABCKS\u212a\u017f\u00e9\u0301\U0001f600 \n{}1#-.\u0130\u0131\u00df\u1e9e"
        texts = ["".join(rng.choices(alphabet, k=rng.randint(1, 16))) for _ in range(100)]
        _assert_extractions_match_a_plain_search(patterns, texts)

    @pytest.mark.parametrize(
        ("pattern", "text"),
        [
            # Flags given to re.compile: case folding finds text that differs from the pattern's,
            # and verbose patterns match text their source does not hold.
            (re.compile("strasse=(\\w+)", re.I), "x STRASSE=HR"),
            (re.compile("stra\u00dfe=(\\w+)", re.I), "x STRA\u1e9eE=HR"),
            (re.compile("kelvin=(\\w+)", re.I), "x \u212aELVIN=HR"),
            (re.compile("sun=(\\w+)", re.I), "x \u017fUN=HR"),
            (re.compile("dotless\u0131=(\\w+)", re.I), "x DOTLESSI=HR"),
            (re.compile("city=(\\w+)", re.I), "x C\u0130TY=HR"),
            (re.compile("\\bdept [:=] (\\w+)  # the value", re.X), "x dept=HR"),
            (re.compile("tag=(\\w+)", re.I | re.A), "\U0001F600 TAG=HR tag=IT"),
        ],
    )
    def test_patterns_compiled_with_flags_find_what_a_plain_search_finds(self, pattern, text):
        rules = {"first": rule(re.compile("first=(\\w+)")), "flagged": rule(pattern)}
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter=rules))
        expected = [("flagged", _from_match(pattern.search(text)).strip(), EQ)]
        assert clauses(run(extractor.extract(text))) == expected

    @pytest.mark.parametrize(
        "make_again",
        [copy.copy, copy.deepcopy] + [lambda e, p=p: pickle.loads(pickle.dumps(e, protocol=p)) for p in (2, 5)],
        ids=["copy", "deepcopy", "pickle-2", "pickle-5"],
    )
    def test_copies_extract_as_the_original(self, make_again):
        cat = catalog(("dept", str, {"allowed_values": ["HR", "IT"]}), ("year", int, {}), ("tags", list[str], {}))
        rules = {"dept": rule(r"dept=(\w+)"), "year": rule(r"\byear (?P<value>\d+)"), "tags": rule(r"#(\w+)", IN)}
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query=r"q: ([^#]*)", query_filter=rules), cat)
        again = make_again(extractor)
        for text in ["q: budget dept=HR year 2024 #a", "q: year 1999", "q: more dept=IT #b", "q: nothing here"]:
            assert run(again.extract(text)).model_dump() == run(extractor.extract(text)).model_dump(), text
        # The copy's prepared rules are those of its own entries, else it silently reads everything each time.
        prepared = again._prepared_rules
        assert [key for key, *_ in prepared[1]] == list(rules)
        assert all(entry is again._compiled_fields[key] for key, entry, *_ in prepared[1])
        compiled = tuple(entry[0] for entry in again._compiled_fields.values())
        assert prepared[2].__reduce__() == (module._literal_patterns, (compiled,))

    def test_extract_hands_the_query_to_a_replaced_extract_step(self):
        seen = []

        class Sub(RuleBasedFilterExtractor):
            async def _extract(self, query, history=None):
                seen.append((query, history))
                result = await super()._extract(query, history=history)
                return result.model_copy(update={"query": "sub"})

        rules = RuleBasedFilterConfig(query_filter={"d": rule(r"dept (\w+)")})
        result = run(Sub(rules).extract(" dept HR ", history=[]))
        assert (result.query, clauses(result)) == ("sub", [("d", "HR", EQ)])
        assert seen == [(" dept HR ", [])]

        async def replaced(query, history=None):
            return ("replaced", query)

        extractor = RuleBasedFilterExtractor(rules)
        extractor._extract = replaced
        assert run(extractor.extract("dept HR")) == ("replaced", "dept HR")
        del extractor._extract
        assert clauses(run(extractor.extract("dept HR"))) == [("d", "HR", EQ)]

    def test_a_replaced_match_step_is_given_the_match_of_a_plain_search(self):
        seen = []

        class Sub(RuleBasedFilterExtractor):
            @staticmethod
            def _extract_from_match(match):
                seen.append((match.pos, match.span()))
                return RuleBasedFilterExtractor._extract_from_match(match)

        pattern, text = r"\bdept (\w+)", "show the latest reports of dept HR"
        extractor = Sub(RuleBasedFilterConfig(query_filter={"dept": rule(pattern)}))
        assert clauses(run(extractor.extract(text))) == [("dept", "HR", EQ)]
        assert seen == [(0, re.search(pattern, text).span())]

    def test_a_replaced_rule_step_is_asked_about_every_rule(self):
        asked = []

        class Sub(RuleBasedFilterExtractor):
            def _apply_field_rule(self, compiled_rule, original_input):
                asked.append(compiled_rule.pattern)
                return super()._apply_field_rule(compiled_rule, original_input)

        patterns = [r"dept (\w+)", r"year (\d+)", r"flag (\w+)", r"unit (\w+)"]
        rules = {f"r{i}": rule(p) for i, p in enumerate(patterns)}
        result = run(Sub(RuleBasedFilterConfig(query_filter=rules)).extract("year 2024"))
        assert asked == patterns
        assert clauses(result) == [("r1", "2024", EQ)]

    def test_entries_replaced_while_the_rules_are_applied_are_read_as_they_stand(self):
        def first(text):
            # The later entries change under the running extraction: new patterns that match.
            fields = extractor._compiled_fields
            fields["b"] = (re.compile(r"(year) \d+"), fields["b"][1])
            fields["c"] = (re.compile(r"year (\d+)"), fields["c"][1])
            return "first"

        rules = {"a": rule(first), "b": rule(r"dept (\w+)"), "c": rule(r"flag (\w+)")}
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter=rules))
        assert clauses(run(extractor.extract("year 2024"))) == [("a", "first", EQ), ("b", "year", EQ), ("c", "2024", EQ)]

    @pytest.mark.parametrize("mapping", [dict, type("Fields", (dict,), {})], ids=["dict", "dict-subclass"])
    @pytest.mark.parametrize(
        "change",
        [
            lambda fields: fields.__setitem__("d", fields["b"]),
            lambda fields: fields.pop("c"),
            lambda fields: fields.pop("a"),
        ],
        ids=["added", "removed-later", "removed-running"],
    )
    def test_entries_added_or_removed_while_the_rules_are_applied_stop_the_extraction(self, mapping, change):
        # As a walk of the dict's items: a rule that changes its size stops it.
        def first(text):
            change(extractor._compiled_fields)
            return "first"

        rules = {"a": rule(first), "b": rule(r"dept (\w+)"), "c": rule(r"flag (\w+)")}
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter=rules))
        extractor._compiled_fields = mapping(extractor._compiled_fields)
        with pytest.raises(RuntimeError, match="changed size during iteration"):
            run(extractor.extract("dept HR flag up"))

    def test_a_replaced_compiled_entry_is_used(self):
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"d": rule(r"dept (\w+)")}))
        extractor._compiled_fields["d"] = (re.compile(r"unit (\w+)"), FieldExtractionRule(rule="x", operator=IN))
        assert clauses(run(extractor.extract("unit HR dept IT"))) == [("d", "HR", IN)]

    def test_an_operator_changed_after_construction_is_used(self):
        cat = catalog(("dept", str, {"allowed_operators": [EQ, IN]}))
        field_rule = rule(r"dept (\w+)")
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"dept": field_rule}), cat)
        assert clauses(run(extractor.extract("dept HR"))) == [("dept", "HR", EQ)]
        field_rule.operator = IN
        assert clauses(run(extractor.extract("dept HR"))) == [("dept", ["HR"], IN)]

    def test_the_collection_operators_are_read_at_each_extraction(self, monkeypatch):
        cat = catalog(("dept", str, {}))
        extractor = RuleBasedFilterExtractor(RuleBasedFilterConfig(query_filter={"dept": rule(r"dept (\w+)", IN)}), cat)
        assert clauses(run(extractor.extract("dept HR"))) == [("dept", ["HR"], IN)]
        monkeypatch.setattr(module, "ARRAY_FILTER_OPERATORS", frozenset())
        assert clauses(run(extractor.extract("dept HR"))) == [("dept", "HR", IN)]

    @pytest.mark.parametrize(
        "hook",
        ["_apply_field_rule", "_extract_from_match", "_resolve_field_value", "_resolve_collection_value",
         "_resolve_scalar_value", "_coerce_value", "_validate_field_value"],
    )
    def test_each_replaced_step_is_called(self, hook):
        calls = []
        original = getattr(RuleBasedFilterExtractor, hook)
        if hook == "_extract_from_match":
            replacement = staticmethod(lambda match: calls.append(hook) or original(match))
        else:
            def replacement(self, *values):
                calls.append(hook)
                return original(self, *values)

        Sub = type("Sub", (RuleBasedFilterExtractor,), {hook: replacement})
        cat = catalog(("dept", str, {"allowed_values": ["HR", "IT"]}), ("year", int, {}))
        rules = {"dept": rule(r"dept (\w+)", IN), "year": rule(r"year (\d+)")}
        result = run(Sub(RuleBasedFilterConfig(query_filter=rules), cat).extract("dept HR year 2024"))
        assert clauses(result) == [("dept", ["HR"], IN), ("year", 2024, EQ)]
        assert calls, f"{hook} was not called"
