from collections.abc import Mapping
from types import MappingProxyType

import pandas as pd
import pytest

from asyncio import run
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_datastore.data_store.sql import SQLiteDataStore
from vexo_datastore.exceptions import DatastoreRuntimeError, DatastoreValueError
from vexo_datastore.sql_data_store.sql_data_store import BaseSQLDataStore, SQLiteSQLDataStore


@pytest.fixture
def people():
    return pd.DataFrame({"name": ["ann", "bob", "cy"], "age": [31, 42, 27]})


def test_sqlite_store_runs_sql(people):
    store = SQLiteDataStore(tables={"people": people})
    assert isinstance(store, BaseDataStore) and store.registered_capabilities == [CapabilityType.SQL]
    frame = run(store.query("SELECT name FROM people WHERE age > :age ORDER BY age", params={"age": 30}, max_rows=None))
    assert list(frame["name"]) == ["ann", "bob"]
    limited = run(store.query("SELECT * FROM people ORDER BY age", max_rows=1))
    assert list(limited.columns) == ["name", "age"] and list(limited["name"]) == ["cy"]
    assert store.calls[0].kwargs == {"query": "SELECT name FROM people WHERE age > :age ORDER BY age", "params": {"age": 30}, "max_rows": None}


class Ages(Mapping):
    """A read-only mapping that is not a dict."""

    def __getitem__(self, key):
        return {"age": 30}[key]

    def __iter__(self):
        return iter(["age"])

    def __len__(self):
        return 1


@pytest.mark.parametrize("make", [SQLiteDataStore, SQLiteSQLDataStore])
@pytest.mark.parametrize(
    "max_rows, names",
    [
        (0, []),  # the driver reads fetchmany(0) as no limit at all
        (2, ["cy", "ann"]),
        (2**31, ["cy", "ann", "bob"]),  # beyond the driver's C int
        (2**70, ["cy", "ann", "bob"]),
    ],
)
def test_row_limits(people, make, max_rows, names):
    store = make(tables={"people": people})
    frame = run(store.query("SELECT name, age FROM people ORDER BY age", max_rows=max_rows))
    assert list(frame.columns) == ["name", "age"] and list(frame["name"]) == names


@pytest.mark.parametrize("params", [Ages(), MappingProxyType({"age": 30})])
def test_any_mapping_binds_by_name(people, params):
    # The driver binds only a dict by name and would index any other mapping by position.
    store = SQLiteDataStore(tables={"people": people})
    assert list(run(store.query("SELECT name FROM people WHERE age > :age ORDER BY age", params=params))["name"]) == ["ann", "bob"]


@pytest.mark.parametrize("sql", ["SELEC name FROM people", "SELECT missing FROM people", "SELECT * FROM nowhere"])
def test_refused_statements_raise_value_errors(people, sql):
    store = SQLiteDataStore(tables={"people": people})
    with pytest.raises(DatastoreValueError) as info:
        run(store.query(sql))
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(
    "sql, params",
    [
        ("SELECT :v AS v", {"v": 2**70}),
        ("SELECT ? AS v", [-(2**64)]),
        ("SELECT :v AS v", {"v": "\ud800"}),
        ("SELECT '\ud800' AS v", None),
    ],
)
def test_values_sqlite_cannot_hold_raise_value_errors(people, sql, params):
    store = SQLiteDataStore(tables={"people": people})
    with pytest.raises(DatastoreValueError) as info:
        run(store.query(sql, params=params))
    assert isinstance(info.value, ValueError)


def test_bad_arguments(people):
    store = SQLiteDataStore(tables={"people": people})
    with pytest.raises(TypeError):
        run(store.query(42))
    with pytest.raises(ValueError):
        run(store.query("SELECT 1", max_rows=-1))
    with pytest.raises(TypeError):
        run(store.query("SELECT 1", params="oops"))


def test_legacy_sql_store(people):
    store = SQLiteSQLDataStore(tables={"people": people})
    assert isinstance(store, BaseSQLDataStore)
    assert list(run(store.query("SELECT COUNT(*) AS n FROM people"))["n"]) == [3]
    with pytest.raises(ValueError):
        run(store.query("DROP"))


@pytest.mark.parametrize("make", [SQLiteDataStore, SQLiteSQLDataStore])
def test_closed_store_fails_at_run_time(people, make):
    store = make(tables={"people": people})
    store.close()
    with pytest.raises(DatastoreRuntimeError, match="closed"):
        run(store.query("SELECT 1"))


def test_stacked_statements_are_refused_by_sqlite(people):
    store = SQLiteDataStore(tables={"people": people})
    with pytest.raises(DatastoreValueError, match="one statement"):
        run(store.query("SELECT 1; DROP TABLE people"))
    assert list(run(store.query("SELECT COUNT(*) AS n FROM people"))["n"]) == [3]


@pytest.mark.parametrize("make", [SQLiteDataStore, SQLiteSQLDataStore])
@pytest.mark.parametrize("values", [[{"a": 1}], ["\ud800"], [2**64], [1j]])
def test_a_frame_sqlite_cannot_hold_leaves_the_table_as_it_was(people, make, values):
    store = make(tables={"people": people})
    # Python objects as they are: with pyarrow installed, pandas would make
    # text an arrow column, which refuses a lone surrogate before the store sees it.
    frame = pd.DataFrame({"name": pd.Series(values, dtype=object)})
    with pytest.raises(DatastoreValueError):
        store.add_table("people", frame)
    assert list(run(store.query("SELECT name FROM people ORDER BY age"))["name"]) == ["cy", "ann", "bob"]
