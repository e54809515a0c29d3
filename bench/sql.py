"""Overhead of the SQL retrievers over calling the SQLite store directly.

Run: .venv/bin/python bench/sql.py   (add --quick for a short run)

1,000 retrievals of a one-row query (with a bind parameter) on an in-memory
SQLite table, for both generations of BasicSQLRetriever, against the same
1,000 statements sent to the store directly, in one run. The caller's
statement goes to the store as written, so what is timed is the dispatch and
the hooks around the store call. The same retriever written in plain Python
(the same hooks) is timed beside it. Printed: CPU time per
retrieval, the ratio to the direct call (target at most 1.5x) and the
library's overhead against the plain-Python overhead; last, the dispatch alone
on a store that answers at once, library overhead against plain Python.
"""

from __future__ import annotations

import argparse
import asyncio
import time
import warnings

import pandas as pd
from vexo_datastore.data_store.base import BaseDataStore
from vexo_datastore.data_store.sql import SQLiteDataStore
from vexo_datastore.sql_data_store import SQLiteSQLDataStore

from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vexo_retrieval.retriever.sql_retriever import BasicSQLRetriever as LegacyBasicSQLRetriever

QUERY = "SELECT id, name, price FROM teas WHERE id = :id"
PARAMS = {"id": 7}


def table() -> pd.DataFrame:
    return pd.DataFrame({"id": range(100), "name": [f"tea {i}" for i in range(100)], "price": range(100)})


class InstantStore(BaseDataStore):
    """Answers every statement with one prepared frame: what remains is the dispatch."""

    def __init__(self, frame: pd.DataFrame) -> None:
        super().__init__()
        self.frame = frame

    async def query(self, query, params=None, max_rows=None):
        return self.frame


# --- the same retriever in plain Python -----------------------------------------


class PyBasicSQLRetriever:
    def __init__(self, data_store, max_retries=0):
        self.data_store = data_store
        self.max_retries = max_retries
        self.preprocess_query_func = lambda sql: sql

    async def retrieve(self, query, query_filter=None, *, return_query=False, **kwargs):
        if not isinstance(query, str) or not query.strip():
            raise ValueError("empty")
        return await self._retrieve_single(query=query, return_query=return_query, **kwargs)

    async def _retrieve_single(self, query=None, params=None, max_rows=None, prompt_kwargs=None, return_query=False, **kwargs):
        for attempt in range(self.max_retries + 1):
            try:
                sql = self.preprocess_query_func(query)
                frame = await self.data_store.query(sql, params=params, max_rows=max_rows)
                return (sql, frame) if return_query else frame
            except (ValueError, RuntimeError):
                raise


# --- timing -------------------------------------------------------------------


def cpu_time(fn) -> float:
    # Everything here is CPU work in this thread (SQLite in memory), so its CPU
    # time is what counts, and other processes on the machine do not add to it.
    start = time.thread_time()
    asyncio.run(fn())
    return time.thread_time() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 1_000
    repeat = 3 if args.quick else 9
    warnings.simplefilter("ignore", DeprecationWarning)

    store = SQLiteDataStore(tables={"teas": table()})
    legacy_store = SQLiteSQLDataStore(tables={"teas": table()})
    current = BasicSQLRetriever(store)
    legacy = LegacyBasicSQLRetriever(legacy_store)
    plain = PyBasicSQLRetriever(store)
    frame = asyncio.run(current.retrieve(QUERY, params=PARAMS))
    assert list(frame["name"]) == ["tea 7"] and frame.equals(asyncio.run(store.query(QUERY, params=PARAMS)))

    def direct_to(target, sql):
        async def run():
            for _ in range(n):
                await target.query(sql, params=PARAMS, max_rows=None)

        return run

    def direct(sql):
        return direct_to(store, sql)

    def direct_legacy(sql):
        async def run():
            for _ in range(n):
                await legacy_store.query(sql.replace(":id", "7"))

        return run

    def through(retriever, sql):
        async def run():
            for _ in range(n):
                await retriever.retrieve(sql, params=PARAMS)

        return run

    def through_legacy(sql):
        async def run():
            for _ in range(n):
                await legacy.retrieve(sql.replace(":id", "7"))

        return run

    print(f"{n:,} retrievals of one row; CPU microseconds per retrieval (best of {repeat})")
    # Interleaved rounds, so that a slow moment of the machine hits every side alike.
    t_direct = t_lib = t_py = t_direct_legacy = t_legacy = float("inf")
    for _ in range(repeat):
        t_direct = min(t_direct, cpu_time(direct(QUERY)) / n)
        t_lib = min(t_lib, cpu_time(through(current, QUERY)) / n)
        t_py = min(t_py, cpu_time(through(plain, QUERY)) / n)
        t_direct_legacy = min(t_direct_legacy, cpu_time(direct_legacy(QUERY)) / n)
        t_legacy = min(t_legacy, cpu_time(through_legacy(QUERY)) / n)
    print("  one statement:")
    print(f"    store directly        {t_direct * 1e6:7.1f}")
    print(
        f"    BasicSQLRetriever     {t_lib * 1e6:7.1f}  ratio {t_lib / t_direct:.2f}x"
        f"  (overhead {(t_lib - t_direct) * 1e6:6.1f}; plain Python {(t_py - t_direct) * 1e6:6.1f},"
        f" ratio {t_py / t_direct:.2f}x)"
    )
    print(f"    legacy store directly {t_direct_legacy * 1e6:7.1f}")
    print(f"    legacy retriever      {t_legacy * 1e6:7.1f}  ratio {t_legacy / t_direct_legacy:.2f}x")

    # The dispatch alone, on a store that answers at once (no SQLite, no frame built).
    instant = InstantStore(frame)
    fast_lib, fast_py = BasicSQLRetriever(instant), PyBasicSQLRetriever(instant)
    t_direct = t_lib = t_py = float("inf")
    for _ in range(repeat):
        t_direct = min(t_direct, cpu_time(direct_to(instant, QUERY)) / n)
        t_lib = min(t_lib, cpu_time(through(fast_lib, QUERY)) / n)
        t_py = min(t_py, cpu_time(through(fast_py, QUERY)) / n)
    print("  dispatch alone (a store that answers at once):")
    print(
        f"    overhead per retrieval: library {(t_lib - t_direct) * 1e6:.2f}, plain Python {(t_py - t_direct) * 1e6:.2f}"
        f"  (ratio {(t_lib - t_direct) / (t_py - t_direct):.2f})"
    )


if __name__ == "__main__":
    main()
