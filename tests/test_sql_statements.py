"""What reaches a SQL store, in both generations of SQL retrievers: the caller's
SQL as written, and a language model's correction only as the one statement the
SQL parser reads in it, rendered again by the parser.

The hostile corrections run against a store whose engine runs every statement
of a text (as multi-statement drivers do), so a second statement that slipped
through would show as a changed table."""

from __future__ import annotations

import warnings

import pytest
from sql_fixtures import BAD, GOOD, fenced, legacy_store, model, names, run, sent, sqlite_statements, sqlite_store
from sql_fixtures import stacking_store, tea_count
from vexo_datastore.exceptions import DatastoreValueError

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


class TestModelStatements:
    # (a correction, what the store receives from it, or why it is refused)
    HOSTILE = [
        # The parser nests block comments, SQLite ends one at the first */.
        ("SELECT 1 /* x /* y */ ; DELETE FROM teas; SELECT 1 -- */", "SELECT 1", None),
        ("SELECT 1 /* x /* y */ ; DROP TABLE teas; SELECT 1 -- */", "SELECT 1", None),
        ("SELECT name FROM teas -- ; DROP TABLE teas", "SELECT name FROM teas", None),
        # A back-quoted name holding a quote reads as a string to the parser.
        ("SELECT `'` FROM teas; DROP TABLE teas; SELECT 1 -- '`", None, "holds ';' inside quoted text"),
        # One statement to the parser and to SQLite, two where a backslash escapes a quote.
        ("SELECT '\\', '; DELETE FROM teas; -- '", None, "holds ';' inside quoted text"),
        ("SELECT '\\', ' DELETE FROM teas /*', 1", None, "holds '/*' inside quoted text"),
        ("SELECT /*+ NOTHING */ name FROM teas", None, "holds '/*' inside quoted text or a hint"),
        # Kept by the parser only as raw text.
        ("SHOW x /* /* */ ; DELETE FROM teas; -- */", None, "only as an opaque command"),
        ("SELECT 1; DROP TABLE teas", None, "holds 2 statements"),
    ]

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize(("answer", "runs_as", "why"), HOSTILE)
    def test_a_correction_reaches_the_store_only_as_one_parsed_statement(self, cls, answer, runs_as, why):
        store = store_for(cls, stacking=True)
        r = make(cls, store, answer, fenced(GOOD))
        sql, frame = run(r.retrieve(BAD, return_query=True))
        assert tea_count(store) == 3
        if runs_as is None:
            assert sent(store) == [BAD, GOOD] and names(frame) == ["assam", "sencha", "oolong"]
            assert why in failure_texts(r)[1]
        else:
            assert sent(store) == [BAD, runs_as] and len(failure_texts(r)) == 1
            # The current generation returns what ran, the legacy one the model's text.
            assert sql == (runs_as if cls is Current else answer)
        assert all(len(sqlite_statements(s)) == 1 for s in sent(store))

    @pytest.mark.parametrize("cls", GENERATIONS)
    def test_a_hostile_last_correction_ends_in_the_exhausted_error(self, cls):
        store = store_for(cls, stacking=True)
        r = make(cls, store, "SELECT `'` FROM teas; DELETE FROM teas; SELECT 1 -- '`")
        with pytest.raises(RetrievalValueError, match="after 2 attempts") as caught:
            run(r.retrieve(BAD))
        assert "holds ';' inside quoted text" in str(caught.value.__cause__)
        assert sent(store) == [BAD] and tea_count(store) == 3

    @pytest.mark.parametrize("cls", GENERATIONS)
    @pytest.mark.parametrize(
        ("answer", "runs_as"),
        [
            (GOOD, GOOD),
            (fenced(GOOD + ";"), GOOD),
            # A comment after the terminator is no second statement.
            (GOOD + "; -- done", GOOD),
            (fenced(GOOD + ";\n/* the fix */"), GOOD),
            ("```sql\n-- the fix\nSELECT name\nFROM teas /* by price */ ORDER BY price;\n```", GOOD),
            ("SELECT name FROM teas WHERE name <> 'it''s' ORDER BY price", None),
            ('SELECT "name" FROM teas ORDER BY price', None),
        ],
    )
    def test_a_plain_correction_still_runs(self, cls, answer, runs_as):
        store = store_for(cls)
        frame = run(make(cls, store, answer).retrieve(BAD))
        assert names(frame) == ["assam", "sencha", "oolong"]
        assert sent(store) == [BAD, runs_as or answer]

    def test_bind_parameters_survive_the_rendering(self):
        store = sqlite_store()
        r = make(Current, store, "SELECT name FROM teas WHERE price > :floor -- cheapest left out")
        frame = run(r.retrieve("SELECT nam FROM teas WHERE price > :floor", params={"floor": 10}))
        assert names(frame) == ["sencha", "oolong"]
        assert sent(store)[1] == "SELECT name FROM teas WHERE price > :floor"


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
