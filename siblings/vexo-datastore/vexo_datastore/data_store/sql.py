"""A data store with SQL over an in-process SQLite database.

Results come back as pandas data frames. A statement that the database
refuses (syntax errors, unknown tables or columns, bad parameters) raises
:class:`DatastoreValueError`; any other failure raises
:class:`DatastoreRuntimeError`. Every statement is recorded in ``store.calls``.
"""

from __future__ import annotations

import asyncio
import sqlite3
import sys
from collections.abc import Mapping, Sequence
from itertools import islice
from typing import TYPE_CHECKING, Any

from vexo_datastore.data_store.base import BaseDataStore, CapabilityType, SQLCapability
from vexo_datastore.data_store.in_memory import StoreCall
from vexo_datastore.exceptions import DatastoreRuntimeError, DatastoreValueError

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["SQLiteDataStore", "SQLiteEngine"]


class SQLiteEngine:
    """Runs statements on one SQLite connection (``:memory:`` by default) and returns data frames."""

    def __init__(self, database: str = ":memory:") -> None:
        if not isinstance(database, str):
            raise TypeError("database must be a path or ':memory:'.")
        self.connection = sqlite3.connect(database, check_same_thread=False)
        self.closed = False

    def add_table(self, name: str, frame: "pd.DataFrame", if_exists: str = "replace") -> None:
        """Create table ``name`` from a data frame."""
        import pandas as pd

        if not isinstance(frame, pd.DataFrame):
            raise TypeError(f"frame must be a pandas DataFrame, got {type(frame).__name__}.")
        if not isinstance(name, str) or not name.isidentifier():
            raise ValueError(f"Table names must be identifiers, got {name!r}.")
        # pandas drops a replaced table before it inserts the rows: a frame whose values
        # SQLite cannot hold is tried on a scratch database first, so it leaves the table as it was.
        scratch = sqlite3.connect(":memory:")
        try:
            frame.to_sql(name, scratch, index=False)
        except Exception as error:
            raise DatastoreValueError(f"The frame cannot be stored as table {name!r}: {error}.") from error
        finally:
            scratch.close()
        frame.to_sql(name, self.connection, if_exists=if_exists, index=False)

    def execute_script(self, script: str) -> None:
        """Run several statements (schema and data set-up); nothing is returned."""
        if not isinstance(script, str):
            raise TypeError("script must be a string.")
        try:
            self.connection.executescript(script)
        except sqlite3.Error as error:
            raise DatastoreValueError(f"The SQL script failed: {error}. Fix the script and retry.") from error

    def close(self) -> None:
        """Close the connection; later statements raise ``DatastoreRuntimeError``."""
        self.closed = True
        self.connection.close()

    def __del__(self) -> None:
        # A store that is dropped closes its database (no ResourceWarning).
        if not getattr(self, "closed", True):
            self.close()

    def run(self, query: Any, params: Any = None, max_rows: Any = None) -> "pd.DataFrame":
        import pandas as pd

        if not isinstance(query, str):
            raise TypeError(f"The SQL query must be a string, got {type(query).__name__}.")
        if params is not None and (isinstance(params, (str, bytes)) or not isinstance(params, (Mapping, Sequence))):
            raise TypeError("params must be a mapping, a list of values or None.")
        if max_rows is not None and (isinstance(max_rows, bool) or not isinstance(max_rows, int) or max_rows < 0):
            raise ValueError(f"max_rows must be a non-negative integer or None, got {max_rows!r}.")
        if self.closed:
            raise DatastoreRuntimeError("The database connection is closed. Open a new store and retry.")
        try:
            # The driver binds only a dict by name: any other mapping it would index by position.
            if isinstance(params, Mapping) and not isinstance(params, dict):
                params = dict(params)
            cursor = self.connection.execute(query, params if params is not None else ())
            columns = [column[0] for column in cursor.description or ()]
            # Not fetchmany(): it reads 0 as "no limit" and refuses a limit beyond a C int.
            rows = cursor.fetchall() if max_rows is None else list(islice(cursor, min(max_rows, sys.maxsize)))
            self.connection.commit()
        # OverflowError and UnicodeEncodeError: the driver refuses a value SQLite
        # cannot hold (an integer beyond 64 bits, a lone surrogate) before it runs.
        except (
            sqlite3.OperationalError,
            sqlite3.ProgrammingError,
            sqlite3.IntegrityError,
            sqlite3.InterfaceError,
            OverflowError,
            UnicodeEncodeError,
        ) as error:
            raise DatastoreValueError(f"The SQL statement failed: {error}. Fix the statement and retry.") from error
        except sqlite3.Error as error:
            raise DatastoreRuntimeError(f"The database failed to run the statement: {error}.") from error
        return pd.DataFrame.from_records(rows, columns=columns)


class _SQLHandle(SQLCapability):
    def __init__(self, store: "SQLiteDataStore") -> None:
        self._store = store

    async def query(self, query: Any, params: Any = None, max_rows: Any = None) -> "pd.DataFrame":  # type: ignore[override]
        self._store.calls.append(StoreCall("sql", "query", {"query": query, "params": params, "max_rows": max_rows}))
        await asyncio.sleep(0)  # a database answers later: the loop gets a turn
        return self._store.engine.run(query, params, max_rows)


class SQLiteDataStore(BaseDataStore):
    """A store whose one capability is SQL over SQLite: ``await store.query(sql, params=..., max_rows=...)``."""

    def __init__(self, database: str = ":memory:", tables: dict[str, "pd.DataFrame"] | None = None) -> None:
        super().__init__()
        self.engine = SQLiteEngine(database)
        self.calls: list[StoreCall] = []
        self.register_capability(CapabilityType.SQL, _SQLHandle(self))
        for name, frame in (tables or {}).items():
            self.engine.add_table(name, frame)

    def add_table(self, name: str, frame: "pd.DataFrame", if_exists: str = "replace") -> None:
        self.engine.add_table(name, frame, if_exists)

    def execute_script(self, script: str) -> None:
        self.engine.execute_script(script)

    def close(self) -> None:
        self.engine.close()
