"""Rule-based filter extraction against plain Python over the same compiled patterns.

Run: .venv/bin/python bench/filter_extraction.py   (add --quick for a short run)

Catalogues of 5, 50 and 500 fields (strings with allowed values, integers,
booleans), one rule per field, and queries that name three of the fields each
(10,000 queries, fewer for the largest catalogue). Four timings per query,
best of several runs:

- the library: `await extractor.extract(query)`, one extractor for every query
  (its patterns and type adapters are made once, at construction);
- plain Python doing the same extraction: the same compiled patterns searched
  in the same order, the same group choice, coercion by the same type adapters,
  the same allowed-value checks and the same result records, as an awaited
  coroutine like the library's;
- the bare loop: only `pattern.search(query)` for each of the same patterns;
- the records alone: only the result records of each query (its clauses, the
  filter, the options and the result), built from the values plain Python
  found, so known in advance.

The records and the searches are the host's work: what they take of plain
Python's time bounds what any implementation can gain. Where the library's
work differs from the baseline's, plain Python could do the same: it builds the
filter and the options as fields of the result's one validation rather than by
a class call each, takes a str found for a str field as it is (the field's
adapter would give it back unchanged), and runs its extraction inside the one
coroutine `extract` makes rather than awaiting a second.

Ratios above 1 mean the library is faster. The target: plain / library at
least 1.2 at every catalogue size, for both styles of rule. Machine load moves
all four timings alike, so compare the ratios of one run.
"""

from __future__ import annotations

import argparse
import asyncio
import random
import time

from pydantic import TypeAdapter

from vexo_datastore.core.filters.schema import (
    ARRAY_FILTER_OPERATORS,
    FilterClause,
    FilterCondition,
    FilterOperator,
    QueryFilter,
    QueryOptions,
)
from vexo_retrieval.filter_extractor import (
    FieldDescriptor,
    FieldExtractionRule,
    FilterExtractionResult,
    MetadataCatalog,
    RuleBasedFilterConfig,
    RuleBasedFilterExtractor,
)

FIELD_COUNTS = (5, 50, 500)
DEPARTMENTS = ["HR", "IT", "Legal", "Sales", "Ops"]
WORDS = "show me the latest reports about budget planning for the next quarter please".split()


def catalogue(size):
    fields = []
    for i in range(size):
        kind = i % 3
        if kind == 0:
            fields.append(FieldDescriptor(name=f"meta.dept{i}", python_type=str, allowed_values=DEPARTMENTS))
        elif kind == 1:
            fields.append(FieldDescriptor(name=f"meta.year{i}", python_type=int))
        else:
            fields.append(FieldDescriptor(name=f"meta.flag{i}", python_type=bool))
    return MetadataCatalog(fields=fields)


# Two styles of rule: a literal prefix, which the regex engine finds by a fast
# scan, and a word boundary first, which makes it try every position.
STYLES = {
    "literal prefix": r"{label}[:=]\s*(?P<value>\w+)",
    "word boundary": r"\b{label}[:=]\s*(?P<value>\w+)",
}


def rules(catalog, style):
    out = {}
    for i, field in enumerate(catalog.fields):
        label = field.name.split(".")[1]
        operator = FilterOperator.IN if i % 6 == 0 else FilterOperator.EQ
        out[field.name] = FieldExtractionRule(rule=STYLES[style].format(label=label), operator=operator)
    return RuleBasedFilterConfig(query_filter=out)


def queries(n, size, seed=7):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        words = rng.sample(WORDS, 6)
        for i in rng.sample(range(size), 3):
            kind = i % 3
            value = rng.choice(DEPARTMENTS) if kind == 0 else str(rng.randint(2000, 2025)) if kind == 1 else rng.choice(
                ["yes", "no", "true", "0"])
            label = ("dept", "year", "flag")[kind]
            words.insert(rng.randrange(len(words) + 1), f"{label}{i}={value}")
        out.append(" ".join(words))
    return out


# --- plain Python doing the same extraction ------------------------------------

TRUE, FALSE = frozenset({"1", "true", "yes"}), frozenset({"0", "false", "no"})


def py_extractor(config, catalog):
    lookup = {f.name: f for f in catalog.fields}
    adapters = {f.name: TypeAdapter(f.python_type) for f in catalog.fields}
    compiled = [(key, rule.rule if not isinstance(rule.rule, str) else __import__("re").compile(rule.rule), rule.operator)
                for key, rule in config.query_filter.items()]

    def from_match(match):
        if "value" in match.re.groupindex:
            return match.group("value")
        return match.group(1) if match.lastindex is not None else match.group(0)

    def coerce(key, raw, descriptor):
        if descriptor.python_type is bool:
            lowered = raw.lower()
            if lowered in TRUE:
                return True
            if lowered in FALSE:
                return False
            raise ValueError(key)
        return adapters[key].validate_python(raw)

    async def _extract(query, history=None):
        clauses = []
        for key, pattern, operator in compiled:
            match = pattern.search(query)
            if match is None:
                continue
            text = from_match(match)
            if text is None:
                continue
            raw = text.strip()
            descriptor = lookup.get(key)
            if operator in ARRAY_FILTER_OPERATORS and descriptor is not None:
                value = [adapters[key].validate_python(raw)]
                if descriptor.allowed_values is not None and value[0] not in descriptor.allowed_values:
                    raise ValueError(key)
            else:
                value = coerce(key, raw, descriptor)
                if descriptor.allowed_values is not None and value not in descriptor.allowed_values:
                    raise ValueError(key)
            clauses.append(FilterClause(key=key, value=value, operator=operator))
        query_filter = QueryFilter(filters=clauses, condition=FilterCondition.AND) if clauses else None
        return FilterExtractionResult(
            query=query.strip(), query_filter=query_filter, query_options=QueryOptions(), retriever_params=None
        )

    async def extract(query, history=None):
        if not isinstance(query, str) or not query.strip():
            raise ValueError("query")
        return await _extract(query, history=history)

    return extract, [p for _, p, _ in compiled]


# --- timing ----------------------------------------------------------------------


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def measure(style, size, texts, repeat):
    catalog = catalogue(size)
    config = rules(catalog, style)

    start = time.perf_counter()
    extractor = RuleBasedFilterExtractor(config, catalog)
    built = time.perf_counter() - start
    py_extract, patterns = py_extractor(config, catalog)

    # Same answers first.
    async def check():
        for text in texts[:200]:
            ours, theirs = await extractor.extract(text), await py_extract(text)
            assert ours.model_dump() == theirs.model_dump(), text

    asyncio.run(check())

    async def library():
        for text in texts:
            await extractor.extract(text)

    async def plain():
        for text in texts:
            await py_extract(text)

    def bare():
        for text in texts:
            for pattern in patterns:
                pattern.search(text)

    async def found():
        out = []
        for text in texts:
            result = await py_extract(text)
            clauses = result.query_filter.filters if result.query_filter else []
            out.append((result.query, [(c.key, c.value, c.operator) for c in clauses]))
        return out

    known = asyncio.run(found())

    def records():
        for query, clauses in known:
            filters = [FilterClause(key=key, value=value, operator=operator) for key, value, operator in clauses]
            query_filter = QueryFilter(filters=filters, condition=FilterCondition.AND) if filters else None
            FilterExtractionResult(query=query, query_filter=query_filter, query_options=QueryOptions(),
                                   retriever_params=None)

    loop = asyncio.new_event_loop()
    # Interleaved, so a change of machine load touches all four alike.
    runs = {"library": lambda: loop.run_until_complete(library()),
            "plain": lambda: loop.run_until_complete(plain()), "bare": bare, "records": records}
    times = {name: [] for name in runs}
    for _ in range(repeat):
        for name, fn in runs.items():
            times[name].append(best(fn, 1))
    loop.close()
    t_lib, t_py, t_bare, t_records = (min(times[name]) for name in runs)

    us = 1e6 / len(texts)
    print(f"{size} fields, {style} rules ({len(texts)} queries, extractor built in {built * 1e3:.1f} ms)")
    print(f"  library          {t_lib * us:8.2f} us/query")
    print(f"  plain Python     {t_py * us:8.2f} us/query   plain / library {t_py / t_lib:5.2f}   (target >= 1.2)")
    print(f"  bare search loop {t_bare * us:8.2f} us/query   library / bare  {t_lib / t_bare:5.2f}")
    print(f"  records alone    {t_records * us:8.2f} us/query   records + bare search = "
          f"{(t_records + t_bare) / t_py:4.0%} of plain")
    return t_py / t_lib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, repeat = (2_000, 3) if args.quick else (10_000, 5)
    print("rule-based extraction: one rule per catalogue field")
    ratios = {}
    for size in FIELD_COUNTS:
        texts = queries(min(n, n * 50 // size), size)
        for style in STYLES:
            ratios[size, style] = measure(style, size, texts, repeat)
    print("plain / library: " + ", ".join(f"{size} {style} {r:.2f}" for (size, style), r in ratios.items()))


if __name__ == "__main__":
    main()
