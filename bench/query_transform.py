"""What query transformation adds to the model calls and the SQL parser it uses.

Run: .venv/bin/python bench/query_transform.py   (add --quick for a short run)

1. One-to-one rewriting of 1,000 queries with a local model that answers after
   a fixed asyncio.sleep. Timed in the same run: the transformer; a plain
   asyncio.gather of the same calls to the model component (`_invoke_lm`, the
   prompt built as the transformer builds it); a plain gather of the invoker
   alone; and the same transformer written in plain Python. The target: the
   transformer within 1.1x of the plain gathers (it adds no serialisation).
2. Text-to-SQL validation: each statement formatted and checked by the
   transformer's validate-and-repair step (no repair needed), against calling
   the parser as that step must on the same text directly (in a coroutine as
   well, so both pay the same loop): sqlglot's parse_one for the syntax check,
   and sqlglot's parse for the count of statements (a text must hold exactly
   one). Target: within 1.1x.

Every figure is the best of several repetitions.
"""

from __future__ import annotations

import argparse
import asyncio
import time

import sqlglot
from vexo_inference.component import LMComponent
from vexo_inference.lm_invoker import CallableLMInvoker

from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.query_transformer import OneToOneQueryTransformer
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer
from vexo_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer


def sleepy_invoker(delay: float) -> CallableLMInvoker:
    async def respond(messages):
        await asyncio.sleep(delay)
        return messages[-1].text.upper()

    return CallableLMInvoker(respond)


class Component(LMComponent):
    prompt_vars = {"query"}


class PyOneToOne(BaseQueryTransformer, LMComponent):
    """The one-to-one transformer as plain Python, on the same bases."""

    prompt_vars = {"query"}

    def __init__(self, lm_invoker):
        LMComponent.__init__(self, lm_invoker=lm_invoker, fallback_lms=[])
        BaseQueryTransformer.__init__(self)

    async def _transform(self, query):
        inputs = [query] if isinstance(query, (str, dict)) else query

        async def process_query(input_query):
            payload = {"query": input_query} if isinstance(input_query, str) else input_query
            return self._normalize_lm_output(await self._invoke_lm(**payload))

        outputs = await asyncio.gather(*(process_query(q) for q in inputs))
        results = []
        for output in outputs:
            extracted = self.extract_func(output)
            if isinstance(extracted, list):
                if not extracted:
                    continue
                extracted = extracted[0]
            if not isinstance(extracted, str):
                raise RetrievalValueError(f"The extraction result is not a string: {extracted}.")
            results.append(extracted)
        return results


def best_of(repeat: int, runs: dict) -> dict:
    """The best time of each coroutine factory, run on one loop, the runs
    interleaved so that a busy machine weighs on all of them alike."""
    loop = asyncio.new_event_loop()
    times = {name: [] for name in runs}
    try:
        for _ in range(repeat):
            for name, make in runs.items():
                start = time.perf_counter()
                loop.run_until_complete(make())
                times[name].append(time.perf_counter() - start)
    finally:
        loop.close()
    return {name: min(t) for name, t in times.items()}


def one_to_one(n: int, delay: float, repeat: int) -> None:
    invoker = sleepy_invoker(delay)
    queries = [f"query number {i}" for i in range(n)]
    transformer = OneToOneQueryTransformer(lm_invoker=invoker)
    component = Component(lm_invoker=invoker)
    twin = PyOneToOne(invoker)

    async def via_component():
        return await asyncio.gather(*(component._invoke_lm(query=q) for q in queries))

    async def via_invoker():
        return await asyncio.gather(*(invoker.invoke(q) for q in queries))

    expected = [q.upper() for q in queries]
    assert asyncio.run(transformer.transform(queries)) == expected
    assert asyncio.run(twin.transform(queries)) == expected

    timed = best_of(
        repeat,
        {
            "transformer": lambda: transformer.transform(queries),
            "gather of _invoke_lm": via_component,
            "gather of invoke": via_invoker,
            "plain-Python transformer": lambda: twin.transform(queries),
        },
    )
    print(f"one-to-one over {n:,} queries, model answering after {delay * 1000:.0f} ms:")
    for name, seconds in timed.items():
        print(f"  {name:26} {seconds * 1000:8.1f} ms")
    ours = timed["transformer"]
    print(f"  ratio to the gather of _invoke_lm:   {ours / timed['gather of _invoke_lm']:.3f}  (target <= 1.1)")
    print(f"  ratio to the gather of invoke:       {ours / timed['gather of invoke']:.3f}")
    print(f"  ratio to the plain-Python transformer: {ours / timed['plain-Python transformer']:.3f}")


STATEMENTS = [
    "SELECT name, email FROM users WHERE created_at > '2024-01-01' ORDER BY name",
    "SELECT u.name, COUNT(o.id) AS orders FROM users AS u LEFT JOIN orders AS o ON o.user_id = u.id "
    "GROUP BY u.name HAVING COUNT(o.id) > 3",
    "SELECT product_id, SUM(quantity * price) AS revenue FROM order_items WHERE order_id IN "
    "(SELECT id FROM orders WHERE status = 'paid') GROUP BY product_id ORDER BY revenue DESC LIMIT 10",
    "WITH recent AS (SELECT * FROM events WHERE ts > NOW() - INTERVAL '7 days') "
    "SELECT kind, COUNT(*) FROM recent GROUP BY kind",
    "SELECT 1",
]


def text_to_sql(rounds: int, repeat: int) -> None:
    transformer = TextToSQLQueryTransformer(lm_invoker=sleepy_invoker(0.0))
    fenced = [f"```sql\n{sql}\n```" for sql in STATEMENTS]

    async def direct():
        for _ in range(rounds):
            for sql in STATEMENTS:
                sqlglot.parse_one(sql, dialect="postgres")
                sqlglot.parse(sql, read="postgres")

    async def validate(texts):
        for _ in range(rounds):
            for sql in texts:
                await transformer._validate_with_retry(sql, "question")

    count = rounds * len(STATEMENTS)
    timed = best_of(
        repeat,
        {
            "sqlglot parse_one + parse": direct,
            "validation step": lambda: validate(STATEMENTS),
            "validation of fenced text": lambda: validate(fenced),
        },
    )
    print(f"text-to-SQL validation, {count:,} statements:")
    for name, seconds in timed.items():
        print(f"  {name:26} {seconds / count * 1e6:8.1f} us per statement")
    base = timed["sqlglot parse_one + parse"]
    print(f"  ratio, validation step / sqlglot:    {timed['validation step'] / base:.3f}  (target <= 1.1)")
    print(f"  ratio, fenced text / sqlglot:        {timed['validation of fenced text'] / base:.3f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    repeat = 2 if args.quick else 9
    one_to_one(1000, 0.05, repeat)
    text_to_sql(10 if args.quick else 40, repeat)


if __name__ == "__main__":
    main()
