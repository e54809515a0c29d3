"""Stores, models and helpers shared by the SQL retriever tests.

The stores are the real SQLite-backed stand-ins (every statement is recorded
in ``store.calls``); the language model is the scripted local invoker behind a
real request processor (every request's variables are in ``processor.calls``).
``RaisingStore`` serves where a test needs a store that fails in a chosen way;
``stacking_store`` where it needs one that runs every statement of a text, as
multi-statement drivers do; ``duckdb_store`` where it needs another engine
(DuckDB, which reads PostgreSQL-flavoured SQL) behind the same stand-in.
"""

from __future__ import annotations

import asyncio
import sqlite3
from typing import Any

import pandas as pd
from vexo_datastore.data_store.base import BaseDataStore
from vexo_datastore.data_store.sql import SQLiteDataStore, SQLiteEngine
from vexo_datastore.exceptions import DatastoreValueError
from vexo_datastore.sql_data_store.sql_data_store import BaseSQLDataStore, SQLiteSQLDataStore
from vexo_inference import LMRequestProcessor, ScriptedLMInvoker

TEAS = {"name": ["sencha", "assam", "oolong"], "kind": ["green", "black", "oolong"], "price": [12, 8, 15]}

GOOD = "SELECT name FROM teas ORDER BY price"
BAD = "SELECT nam FROM teas ORDER BY price"  # no such column


def teas() -> pd.DataFrame:
    return pd.DataFrame(TEAS)


def sqlite_store() -> SQLiteDataStore:
    return SQLiteDataStore(tables={"teas": teas()})


def legacy_store() -> SQLiteSQLDataStore:
    return SQLiteSQLDataStore(tables={"teas": teas()})


def sqlite_statements(text: str) -> list[str]:
    """The statements of ``text`` as SQLite ends them: at a ';' that completes one."""
    statements, start = [], 0
    for at, char in enumerate(text):
        if char == ";" and sqlite3.complete_statement(text[start : at + 1]):
            statements.append(text[start : at + 1])
            start = at + 1
    if text[start:].strip():
        statements.append(text[start:])
    return statements


class StackingEngine(SQLiteEngine):
    """Runs every statement of a text, one after another, and returns the last one's rows."""

    def run(self, query: Any, params: Any = None, max_rows: Any = None) -> pd.DataFrame:
        frame = pd.DataFrame()
        for statement in sqlite_statements(query) if isinstance(query, str) else [query]:
            frame = super().run(statement, params, max_rows)
        return frame


def stacking_store(legacy: bool = False) -> SQLiteDataStore | SQLiteSQLDataStore:
    """A store of either generation over the teas whose engine runs every statement it is sent."""
    store = SQLiteSQLDataStore() if legacy else SQLiteDataStore()
    store.engine = StackingEngine()
    store.add_table("teas", teas())
    return store


class DuckDBEngine:
    """Runs each statement on one in-process DuckDB database, as the SQLite engine does on SQLite."""

    def __init__(self) -> None:
        import duckdb

        self.connection = duckdb.connect()
        self.errors = duckdb.Error

    def add_table(self, name: str, frame: pd.DataFrame) -> None:
        self.connection.register("incoming", frame)
        self.connection.execute(f"CREATE TABLE {name} AS SELECT * FROM incoming")
        self.connection.unregister("incoming")

    def run(self, query: Any, params: Any = None, max_rows: Any = None) -> pd.DataFrame:
        try:
            cursor = self.connection.execute(query, params)
            columns = [column[0] for column in cursor.description or ()]
            rows = cursor.fetchall() if max_rows is None else cursor.fetchmany(max_rows)
        except self.errors as error:
            raise DatastoreValueError(f"The SQL statement failed: {error}. Fix the statement and retry.") from error
        return pd.DataFrame.from_records(rows, columns=columns)


def duckdb_store(legacy: bool = False) -> SQLiteDataStore | SQLiteSQLDataStore:
    """A store of either generation over the teas, on DuckDB."""
    store = SQLiteSQLDataStore() if legacy else SQLiteDataStore()
    store.engine = DuckDBEngine()
    store.engine.add_table("teas", teas())
    return store


def tea_count(store) -> int:
    return int(store.engine.run("SELECT COUNT(*) AS n FROM teas")["n"][0])


def sent(store) -> list[str]:
    """The statements the store received, in order."""
    return [call.kwargs["query"] for call in store.calls]


def names(frame: pd.DataFrame) -> list[str]:
    return list(frame["name"])


def model(*replies: Any, **processor_kwargs: Any) -> LMRequestProcessor:
    """A request processor over a scripted model answering ``replies`` in order."""
    return LMRequestProcessor(ScriptedLMInvoker(replies), **processor_kwargs)


def fenced(sql: str) -> str:
    return f"\n```sql\n{sql}\n```\n\n"


class RaisingStore(BaseDataStore, BaseSQLDataStore):
    """A store of either generation whose every statement raises ``error``."""

    def __init__(self, error: BaseException) -> None:
        super().__init__()
        self.error = error
        self.calls: list[str] = []

    async def query(self, query: Any, params: Any = None, max_rows: Any = None, **kwargs: Any) -> pd.DataFrame:
        self.calls.append(query)
        await asyncio.sleep(0)
        raise self.error


def run(coro):
    return asyncio.run(coro)
