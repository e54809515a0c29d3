"""Legacy SQL data stores: ``await store.query(sql)`` returns a data frame."""

from __future__ import annotations

import asyncio
from abc import ABC, abstractmethod
from typing import TYPE_CHECKING, Any

from vexo_datastore.data_store.in_memory import StoreCall
from vexo_datastore.data_store.sql import SQLiteEngine

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["BaseSQLDataStore", "SQLiteSQLDataStore"]


class BaseSQLDataStore(ABC):
    """A store that runs SQL text."""

    @abstractmethod
    async def query(self, query: str, **kwargs: Any) -> "pd.DataFrame":
        """Run one statement and return its rows."""


class SQLiteSQLDataStore(BaseSQLDataStore):
    """Legacy store over SQLite; errors as :class:`vexo_datastore.data_store.sql.SQLiteDataStore` raises them."""

    def __init__(self, database: str = ":memory:", tables: dict[str, "pd.DataFrame"] | None = None) -> None:
        self.engine = SQLiteEngine(database)
        self.calls: list[StoreCall] = []
        for name, frame in (tables or {}).items():
            self.engine.add_table(name, frame)

    def add_table(self, name: str, frame: "pd.DataFrame", if_exists: str = "replace") -> None:
        self.engine.add_table(name, frame, if_exists)

    def execute_script(self, script: str) -> None:
        self.engine.execute_script(script)

    def close(self) -> None:
        self.engine.close()

    async def query(self, query: str, **kwargs: Any) -> "pd.DataFrame":
        self.calls.append(StoreCall("sql", "query", {"query": query, **kwargs}))
        await asyncio.sleep(0)  # a database answers later: the loop gets a turn
        return self.engine.run(query, kwargs.get("params"), kwargs.get("max_rows"))
