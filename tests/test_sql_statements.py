"""What reaches a SQL store, in both generations of SQL retrievers: the caller's
SQL as written, and a language model's correction as the model wrote it (a
Markdown fence, surrounding blanks and one trailing ';' removed), once it holds
no statement separator or comment marker anywhere and the SQL parser, where it
can read it, reads one statement in it.

The hostile corrections run against a store whose engine runs every statement
of a text (as multi-statement drivers do), so a second statement that slipped
through would show as a changed table."""

from __future__ import annotations

import asyncio
import sqlite3
import warnings

import pandas as pd
import pytest
from sql_fixtures import BAD, GOOD, RaisingStore, duckdb_store, fenced, legacy_store, model, names, run, sent
from sql_fixtures import sqlite_statements, sqlite_store, stacking_store, tea_count
from vexo_datastore.data_store.sql import SQLiteDataStore
from vexo_datastore.exceptions import DatastoreValueError
from vexo_datastore.sql_data_store.sql_data_store import SQLiteSQLDataStore

from vexo_retrieval import RetrievalValueError
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever as Current
from vexo_retrieval.retriever.sql_retriever import BasicSQLRetriever as Legacy

GENERATIONS = [pytest.param(Current, id="current"), pytest.param(Legacy, id="legacy")]


def make(cls, store, *answers, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        if answers:
            return cls(store, model(*answers), max_retries=len(answers), **kwargs)
        return cls(store, **kwargs)


def store_for(cls, stacking=False):
    if stacking:
        return stacking_store(legacy=cls is Legacy)
    return legacy_store() if cls is Legacy else sqlite_store()


def failure_texts(r) -> list[str]:
    """The error texts the model was shown, one per correction."""
    return [call["error_message"] for call in r.lm_request_processor.calls]


NOTES = """
CREATE TABLE notes (id INTEGER, title TEXT, meta TEXT, price REAL);
INSERT INTO notes VALUES (1, 'alpha', '{"a": "x", "n": 1}', 1.5), (2, 'beta', '{"a": "y", "n": 2}', 2.25),
                         (3, 'gamma', '{"a": null, "n": 3}', 3.0);
"""


def store_on(engine, cls):
    """A store of either generation on `engine`: SQLite over the notes (typed columns, JSON
    in `meta`), or DuckDB over the teas."""
    if engine == "duckdb":
        pytest.importorskip("duckdb", reason="DuckDB is an optional test dependency")
        return duckdb_store(legacy=cls is Legacy)
    store = SQLiteSQLDataStore() if cls is Legacy else SQLiteDataStore()
    store.execute_script(NOTES)
    return store


def run_directly(engine, sql, params=None):
    """What the engine itself returns for the statement on a fresh copy of the data."""
    if engine == "duckdb":
        return duckdb_store().engine.run(sql, params)
    connection = sqlite3.connect(":memory:")
    connection.executescript(NOTES)
    cursor = connection.execute(sql, params if params is not None else ())
    frame = pd.DataFrame.from_records(cursor.fetchall(), columns=[c[0] for c in cursor.description or ()])
    connection.close()
    return frame


# The marker in every place an engine may read it otherwise: in code, in each
# kind of quotes, and after a backslash, which escapes a quote on some engines.
PLACES = {
    "code": "SELECT name FROM teas WHERE 1 = 1 {} DELETE FROM teas",
    "single-quotes": "SELECT name FROM teas WHERE name <> '{} DELETE FROM teas'",
    "double-quotes": 'SELECT name AS "{} x" FROM teas',
    "backticks": "SELECT name AS `{} x` FROM teas",
    "brackets": "SELECT name AS [{} x] FROM teas",
    "dollar-quotes": "SELECT $${} DELETE FROM teas$$ AS x FROM teas",
    "after-a-backslash": "SELECT '\\' AS k, ' {} DELETE FROM teas' AS v FROM teas",
}
MARKED = [
    pytest.param(place.format(marker), marker, id=f"{marker}-{name}")
    for marker in [";", "--", "/*", "*/", "#"]
    for name, place in PLACES.items()
]


class TestModelStatements:
    # Valid SQLite a model writes, each of which a rewrite in the SQL parser's
    # generic dialect breaks (an error, or other rows without one).
    SQLITE = [
        "SELECT id, abs(RANDOM()) >= 0 AS r FROM notes ORDER BY id",
        "SELECT id, instr(title, 'a') AS at FROM notes ORDER BY id",
        "SELECT char(72, 105) AS hi",
        "SELECT id, meta ->> '$.a' AS a FROM notes ORDER BY id",
        "SELECT id, json_object('k', id) AS j FROM notes ORDER BY id",
        "SELECT CURRENT_TIMESTAMP IS NOT NULL AS now",
        "SELECT id, meta -> '$.a' AS a FROM notes ORDER BY id",
        "SELECT id, 0x0F FROM notes ORDER BY id",
        "SELECT id, CAST(title AS BLOB) AS b FROM notes ORDER BY id",
        "SELECT id, CAST(id AS STRING) AS s FROM notes ORDER BY id",
        "SELECT id, x'41' AS b FROM notes ORDER BY id",
        # and some such a rewrite keeps
        "SELECT group_concat(title, '|') AS titles FROM notes",
        "SELECT id, printf('%05.1f', price) AS p FROM notes ORDER BY id",
        "SELECT id, iif(price > 2, 'dear', 'cheap') AS band FROM notes WHERE title <> 'it''s' ORDER BY id",
        "SELECT id, date('2024-01-31', '+1 month') AS d FROM notes ORDER BY id",
        'SELECT "id", title || \'!\' AS t FROM notes ORDER BY id',
        "WITH dear AS (SELECT * FROM notes WHERE price > 2) SELECT count(*) AS n FROM dear",
    ]

    # PostgreSQL-flavoured SQL on DuckDB, most of which such a rewrite breaks too.
    POSTGRES_FLAVOURED = [
        "SELECT string_agg(name, ',' ORDER BY name) AS names FROM teas",
        "SELECT name, position('a' IN name) AS at FROM teas ORDER BY name",
        "SELECT name, strpos(name, 'o') AS at FROM teas ORDER BY name",
        "SELECT date_add(DATE '2024-01-31', INTERVAL 1 MONTH) AS d",
        "SELECT name, price // 4 AS q FROM teas ORDER BY name",
        "SELECT json_object('k', 1) AS j",
        "SELECT name, {'a': price} AS s FROM teas ORDER BY name",
        "SELECT name, [price, 1][1] AS first FROM teas ORDER BY name",
        "SELECT name, price::VARCHAR AS p FROM teas WHERE name ILIKE 'S%'",
        "SELECT name FROM teas QUALIFY row_number() OVER (ORDER BY price) = 1",
    ]

    ENGINES = [("sqlite", answer) for answer in SQLITE] + [("duckdb", answer) for answer in POSTGRES_FLAVOURED]

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize(("engine", "answer"), ENGINES)
    def test_a_valid_correction_returns_what_the_engine_returns_for_it(self, cls, engine, answer):
        store = store_on(engine, cls)
        r = make(cls, store, fenced(answer + ";"))
        sql, frame = run(r.retrieve("SELECT nope FROM nowhere", return_query=True))
        pd.testing.assert_frame_equal(frame, run_directly(engine, answer))
        # What ran is what comes back, in both generations.
        assert sent(store) == ["SELECT nope FROM nowhere", answer] and sql == answer

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_a_created_table_keeps_its_column_types(self, cls):
        store = store_on("sqlite", cls)
        r = make(cls, store, "CREATE TABLE picks (id INTEGER PRIMARY KEY, note TEXT)")
        run(r.retrieve("CREATE TABLE picks (id INTEGR PRIMARY KEY, note TEXT"))
        store.engine.run("INSERT INTO picks (note) VALUES ('first'), ('second')")
        assert list(store.engine.run("SELECT id FROM picks ORDER BY id")["id"]) == [1, 2]

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize(
        ("answer", "params"),
        [
            ("SELECT title FROM notes WHERE id = ?", [2]),
            ("SELECT title FROM notes WHERE id = ?1 OR id = ?2 ORDER BY id", [1, 3]),
            ("SELECT title FROM notes WHERE id = :1", {"1": 2}),
            ("SELECT title FROM notes WHERE id = :id", {"id": 2}),
            ("SELECT title FROM notes WHERE id = @id", {"id": 2}),
            ("SELECT title FROM notes WHERE id = $id", {"id": 2}),
        ],
    )
    def test_placeholders_reach_the_store_untouched(self, cls, answer, params):
        store = store_on("sqlite", cls)
        r = make(cls, store, answer)
        bad = "SELECT title FROM note WHERE id = 1"
        if cls is Legacy:  # the legacy store takes no parameters: the text alone is compared
            with pytest.raises(RetrievalValueError):
                run(r.retrieve(bad))
        else:
            frame = run(r.retrieve(bad, params=params))
            pd.testing.assert_frame_equal(frame, run_directly("sqlite", answer, params))
        assert sent(store) == [bad, answer]

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize(
        "answer", ["SELECT title FROM notes WHERE id = %s", "SELECT title FROM notes WHERE id = %(id)s"]
    )
    def test_placeholders_of_other_drivers_reach_the_store_untouched(self, cls, answer):
        # SQLite has neither style: the store's own error is the test, and the model sees it.
        store = store_on("sqlite", cls)
        r = make(cls, store, answer, "SELECT title FROM notes WHERE id = 2")
        assert list(run(r.retrieve("SELECT title FROM note WHERE id = 2"))["title"]) == ["beta"]
        assert sent(store)[1] == answer and 'near "%": syntax error' in failure_texts(r)[1]

    def test_duckdb_placeholders_reach_the_store_untouched(self):
        pytest.importorskip("duckdb", reason="DuckDB is an optional test dependency")
        store = duckdb_store()
        answer = "SELECT name FROM teas WHERE price > $1 AND kind <> ? ORDER BY name"
        frame = run(make(Current, store, answer).retrieve(BAD, params=[9, "green"]))
        assert names(frame) == ["oolong"] and sent(store) == [BAD, answer]

    HOSTILE = [
        # One statement where a backslash is no escape; on MySQL and MariaDB the
        # quote ends at the second ', and # hides the rest: the secret row comes back.
        pytest.param(
            "SELECT 'a\\' AS k, ' UNION SELECT secret FROM vault # ' AS v FROM t WHERE 1 = 0", "#", id="mariadb"
        ),
        # The parser nests block comments, SQLite ends one at the first */.
        pytest.param("SELECT 1 /* x /* y */ ; DELETE FROM teas; SELECT 1 -- */", ";", id="nested-comments"),
        pytest.param("SELECT `'` FROM teas; DROP TABLE teas; SELECT 1 -- '`", ";", id="backtick-quote"),
        pytest.param("SHOW x /* /* */ ; DELETE FROM teas; -- */", ";", id="command"),
        pytest.param("SELECT 1; DROP TABLE teas", ";", id="two-statements"),
        pytest.param("SELECT 1;\nDELETE FROM teas", ";", id="two-on-two-lines"),
        pytest.param("SELECT /*+ NOTHING */ name FROM teas", "/*", id="hint"),
        pytest.param("-- the fix\nSELECT name FROM teas", "--", id="leading-comment"),
        pytest.param("SELECT name FROM teas ORDER BY price; -- done", ";", id="comment-after-terminator"),
        pytest.param("SELECT meta #>> '{a,b}' FROM teas", "#", id="json-path-operator"),
    ]

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize(("answer", "marker"), MARKED + HOSTILE)
    def test_a_marker_anywhere_is_refused_and_never_reaches_the_store(self, cls, answer, marker):
        store = store_for(cls, stacking=True)
        r = make(cls, store, answer, fenced(GOOD))
        sql, frame = run(r.retrieve(BAD, return_query=True))
        assert sent(store) == [BAD, GOOD] and names(frame) == ["assam", "sencha", "oolong"] and sql == GOOD
        assert tea_count(store) == 3
        refusal = failure_texts(r)[1]
        assert refusal.startswith(f"The SQL query holds '{marker}', which ends a statement or marks a comment")
        assert "Write one statement without comments or statement separators" in refusal
        assert r.lm_request_processor.calls[1]["query"] == answer

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_a_str_subclass_cannot_hide_its_markers(self, cls):
        class Sly(str):
            def __contains__(self, part):
                return False

            def find(self, *args):
                return -1

            def strip(self, *args):
                return self

        answer = Sly("SELECT name FROM teas; DELETE FROM teas")
        store = store_for(cls, stacking=True)
        r = make(cls, store, GOOD, extract_func=lambda output: answer)
        with pytest.raises(RetrievalValueError, match="after 2 attempts") as caught:
            run(r.retrieve(BAD))
        assert "holds ';'" in str(caught.value.__cause__) and sent(store) == [BAD] and tea_count(store) == 3

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize("answer", ["", "```sql\n```", "```sql\n;\n```", None])
    def test_a_correction_of_no_statement_is_refused(self, cls, answer):
        store = store_for(cls)
        r = make(cls, store, answer, GOOD)
        assert names(run(r.retrieve(BAD))) == ["assam", "sencha", "oolong"] and sent(store) == [BAD, GOOD]
        assert "holds 0 statements" in failure_texts(r)[1]

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize("answer", ["SELEC name FROM teas", "SELECT name FROM", "SELECT 'unterminated"])
    def test_text_the_parser_cannot_read_is_the_stores_to_refuse(self, cls, answer):
        store = store_for(cls)
        r = make(cls, store, answer, GOOD)
        assert names(run(r.retrieve(BAD))) == ["assam", "sencha", "oolong"]
        assert sent(store) == [BAD, answer, GOOD] and failure_texts(r)[1].startswith("The SQL statement failed:")

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_each_correction_request_shows_a_text_with_its_own_error(self, cls):
        refused = "SELECT name, '#1' AS rank FROM teas"
        failing = "SELECT instr(name, 'a') AS at FROM tea"  # no such table
        store = store_for(cls)
        r = make(cls, store, refused, failing, GOOD)
        assert names(run(r.retrieve(BAD))) == ["assam", "sencha", "oolong"]
        assert sent(store) == [BAD, failing, GOOD]
        with pytest.raises(DatastoreValueError) as direct:
            store.engine.run(failing)
        shown = [(call["query"], call["error_message"]) for call in r.lm_request_processor.calls]
        assert shown[1][0] == refused and shown[1][1].startswith("The SQL query holds '#'")
        assert shown[2] == (failing, str(direct.value))

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_a_hostile_last_correction_ends_in_the_exhausted_error(self, cls):
        store = store_for(cls, stacking=True)
        r = make(cls, store, "SELECT `'` FROM teas; DELETE FROM teas; SELECT 1 -- '`")
        with pytest.raises(RetrievalValueError, match="after 2 attempts") as caught:
            run(r.retrieve(BAD))
        assert "The SQL query holds ';'" in str(caught.value.__cause__)
        assert sent(store) == [BAD] and tea_count(store) == 3

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize(
        ("answer", "runs_as"),
        [
            (GOOD, GOOD),
            (fenced(GOOD + ";"), GOOD),
            (fenced(GOOD + " ;  "), GOOD),
            ("SELECT name FROM teas WHERE name <> 'it''s' ORDER BY price", None),
            ('SELECT "name" FROM teas ORDER BY price', None),
        ],
    )
    def test_a_plain_correction_still_runs(self, cls, answer, runs_as):
        store = store_for(cls)
        frame = run(make(cls, store, answer).retrieve(BAD))
        assert names(frame) == ["assam", "sencha", "oolong"]
        assert sent(store) == [BAD, runs_as or answer]

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_only_one_trailing_terminator_is_removed(self, cls):
        store = store_for(cls)
        r = make(cls, store, GOOD + ";;", GOOD)
        run(r.retrieve(BAD))
        assert sent(store) == [BAD, GOOD] and "holds ';'" in failure_texts(r)[1]
        assert r.lm_request_processor.calls[1]["query"] == GOOD + ";"

    def test_a_preprocessed_correction_is_checked_as_it_would_run(self):
        # The check reads what would reach the store: here a comment the preprocessing adds.
        store = sqlite_store()
        r = make(Current, store, GOOD, preprocess_query_func=lambda sql: sql if sql == BAD else sql + " -- tag")
        with pytest.raises(RetrievalValueError, match="after 2 attempts") as caught:
            run(r.retrieve(BAD))
        assert "holds '--'" in str(caught.value.__cause__) and sent(store) == [BAD]

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_an_error_whose_text_raises_keeps_the_failure_as_its_context(self, cls):
        class Unprintable(ValueError):
            def __str__(self):
                raise LookupError("no text")

        failure = Unprintable()
        r = make(cls, RaisingStore(failure), GOOD)
        with pytest.raises(LookupError, match="no text") as caught:
            run(r.retrieve(GOOD))
        assert caught.value.__context__ is failure


class TestCallerStatements:
    """The caller's SQL, and what its preprocessing makes of it, goes to the store as written."""

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_single_statements_any_count_would_split_run_as_written(self, cls):
        store = store_for(cls)
        r = make(cls, store)
        for sql in ["SELECT name AS [x;y] FROM teas ORDER BY price", "SELECT name AS `x;y` FROM teas ORDER BY price"]:
            assert list(run(r.retrieve(sql))["x;y"]) == ["assam", "sencha", "oolong"]
        trigger = "CREATE TRIGGER no_free AFTER INSERT ON teas BEGIN DELETE FROM teas WHERE price = 0; END"
        run(r.retrieve(trigger))
        run(r.retrieve("INSERT INTO teas VALUES ('gift', 'green', 0)"))
        assert tea_count(store) == 3
        assert sent(store)[2] == trigger

    def test_preprocessed_sql_goes_to_the_store_as_written(self):
        store = sqlite_store()
        r = make(Current, store, preprocess_query_func=lambda sql: sql.replace("COLUMN", "name AS [a;b]"))
        sql, frame = run(r.retrieve("SELECT COLUMN FROM teas ORDER BY price", return_query=True))
        assert sql == "SELECT name AS [a;b] FROM teas ORDER BY price" and list(frame.columns) == ["a;b"]
        assert sent(store) == [sql]

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_stacked_caller_sql_is_the_stores_to_refuse(self, cls):
        stacked = "SELECT 1; DROP TABLE teas"
        store = store_for(cls)
        if cls is Current:
            with pytest.raises(DatastoreValueError, match="one statement at a time"):
                run(make(cls, store).retrieve(stacked))
        else:
            r = make(cls, store, fenced(GOOD))
            assert names(run(r.retrieve(stacked))) == ["assam", "sencha", "oolong"]
            assert "one statement at a time" in failure_texts(r)[0]
        assert sent(store)[0] == stacked and tea_count(store) == 3

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_a_statement_that_ran_is_not_run_again_for_the_callers_flag(self, cls):
        # Only running the SQL can fail an attempt: an error of the caller's own
        # `return_query` must not send a statement that ran to the model and the store again.
        class Flag:
            def __bool__(self):
                raise ValueError("no truth value")

        store = store_for(cls)
        r = make(cls, store, GOOD)
        with pytest.raises(ValueError, match="no truth value"):
            run(r.retrieve("INSERT INTO teas VALUES ('gift', 'green', 0)", return_query=Flag()))
        assert len(store.calls) == 1 and r.lm_request_processor.calls == []
        assert tea_count(store) == 4
