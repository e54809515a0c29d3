"""The deprecated basic SQL retriever over the legacy SQLite store: its correction
loop, the one-statement check and the retryer prompt."""

from __future__ import annotations

import asyncio
import logging

import pytest
from sql_fixtures import BAD, GOOD, RaisingStore, fenced, legacy_store, model, names, run, sent
from vexo_core.event import EventEmitter
from vexo_datastore.exceptions import DatastoreValueError

from vexo_retrieval import RetrievalValueError
from vexo_retrieval.retriever.sql_retriever.basic_sql_retriever import DEFAULT_RETRYER_SYSTEM_PROMPT, BasicSQLRetriever

STILL_BAD = "SELECT nme FROM teas"

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def exhausted(attempts):
    return f"Failed to retrieve data after {attempts} attempts. Check the SQL query and database connection, then retry."


@pytest.fixture
def debug_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="BasicSQLRetriever")
    return lambda: [m for m in caplog.messages if m.startswith("Query execution failed")]


def test_retryer_prompt():
    lines = DEFAULT_RETRYER_SYSTEM_PROMPT.split("\n")
    assert len(lines) == 16 and lines[0] == "<SYSTEM INSTRUCTION>" and lines[-1] == "</SYSTEM INSTRUCTION>"
    assert lines[10:12] == ["- Query: {query}", "- Error Message: {error_message}"]
    assert lines[2] == lines[8] == lines[12] == ""
    filled = DEFAULT_RETRYER_SYSTEM_PROMPT.format(query="SELEC 1", error_message="syntax error")
    assert "- Query: SELEC 1\n- Error Message: syntax error" in filled


class TestRetrieval:
    def test_success_at_once(self, debug_lines):
        store = legacy_store()
        r = BasicSQLRetriever(store, preprocess_query_func=lambda sql: sql + " LIMIT 2")
        assert names(run(r.retrieve(GOOD))) == ["assam", "sencha"]
        sql, frame = run(r.retrieve(GOOD, return_query=True))
        assert sql == GOOD and names(frame) == ["assam", "sencha"]
        assert [c.kwargs for c in store.calls] == [{"query": GOOD + " LIMIT 2"}] * 2
        assert debug_lines() == []

    @pytest.mark.parametrize("processor", [None, "model"])
    def test_no_retries_fail_after_one_attempt_keeping_the_cause(self, processor, debug_lines):
        store, lm = legacy_store(), model(GOOD)
        r = BasicSQLRetriever(store, lm if processor else None)
        with pytest.raises(RetrievalValueError) as caught:
            run(r.retrieve(BAD))
        assert str(caught.value) == exhausted(1)
        assert isinstance(caught.value.__cause__, DatastoreValueError)
        assert sent(store) == [BAD] and lm.calls == []
        assert debug_lines() == [
            "Query execution failed on attempt 0: The SQL statement failed: no such column: nam. Fix the statement "
            "and retry."
        ]

    def test_corrections_that_keep_failing(self, debug_lines):
        store, processor = legacy_store(), model(STILL_BAD, "SELECT nmae FROM teas", GOOD)
        with pytest.raises(RetrievalValueError) as caught:
            run(BasicSQLRetriever(store, processor, max_retries=2).retrieve(BAD))
        assert str(caught.value) == exhausted(3)
        assert "no such column: nmae" in str(caught.value.__cause__)  # the last failure
        assert sent(store) == [BAD, STILL_BAD, "SELECT nmae FROM teas"] and len(processor.calls) == 2
        assert [line[:36] for line in debug_lines()] == [f"Query execution failed on attempt {n}:" for n in range(3)]

    def test_corrected_query_comes_back_formatted_and_unprocessed(self):
        store, processor = legacy_store(), model(fenced(GOOD))
        r = BasicSQLRetriever(store, processor, max_retries=1, preprocess_query_func=lambda sql: sql + " LIMIT 1")
        sql, frame = run(r.retrieve(BAD, event_emitter=EventEmitter(), return_query=True))
        assert sql == GOOD and names(frame) == ["assam"]
        assert sent(store) == [BAD + " LIMIT 1", GOOD + " LIMIT 1"]
        assert processor.calls == [
            {"query": BAD, "error_message": "The SQL statement failed: no such column: nam. Fix the statement and retry."}
        ]

    def test_extra_variables_replace_the_fixed_ones(self):
        processor = model(GOOD)
        extras = {"query": "mine", "schema": "teas(name, kind, price)"}
        run(BasicSQLRetriever(legacy_store(), processor, max_retries=1).retrieve(BAD, prompt_kwargs=extras))
        assert processor.calls[0]["query"] == "mine" and processor.calls[0]["schema"] == "teas(name, kind, price)"
        assert "no such column" in processor.calls[0]["error_message"]
        assert extras == {"query": "mine", "schema": "teas(name, kind, price)"}

    def test_preprocessing_errors_are_failed_attempts(self):
        def preprocess(sql):
            if sql == BAD:
                raise TypeError("cannot prepare")
            return sql

        store, processor = legacy_store(), model(GOOD)
        r = BasicSQLRetriever(store, processor, max_retries=1, preprocess_query_func=preprocess)
        assert names(run(r.retrieve(BAD))) == ["assam", "sencha", "oolong"]
        assert processor.calls[0]["error_message"] == "cannot prepare" and sent(store) == [GOOD]

    def test_an_extractor_returning_a_list_is_refused_with_the_store_error_as_cause(self):
        r = BasicSQLRetriever(legacy_store(), model(GOOD), extract_func=lambda out: [out], max_retries=1)
        with pytest.raises(RetrievalValueError, match=r"The extracted SQL is not a string: \['SELECT") as caught:
            run(r.retrieve(BAD))
        assert isinstance(caught.value.__cause__, DatastoreValueError)

    def test_construction_checks_and_negative_retries(self):
        with pytest.raises(RetrievalValueError, match="A retry language model is missing"):
            BasicSQLRetriever(legacy_store(), max_retries=1)
        for max_retries in (-1, -(2**70)):
            store = legacy_store()
            r = BasicSQLRetriever(store, max_retries=max_retries)
            with pytest.raises(RetrievalValueError) as caught:
                run(r.retrieve(GOOD))
            assert str(caught.value) == exhausted(max_retries + 1) and caught.value.__cause__ is None
            assert store.calls == []

    def test_a_processor_removed_later_is_never_called(self):
        store = legacy_store()
        r = BasicSQLRetriever(store, model(GOOD), max_retries=2)
        r.lm_request_processor = None
        with pytest.raises(RetrievalValueError, match="after 3 attempts"):
            run(r.retrieve(BAD))
        assert sent(store) == [BAD]

    @pytest.mark.parametrize("error", [KeyError("k"), TypeError("t"), DatastoreValueError("v")])
    def test_every_ordinary_error_is_a_failed_attempt(self, error):
        store = RaisingStore(error)
        with pytest.raises(RetrievalValueError) as caught:
            run(BasicSQLRetriever(store, model(GOOD), max_retries=1).retrieve(GOOD))
        assert caught.value.__cause__ is error and len(store.calls) == 2

    def test_cancellation_passes_through(self, debug_lines):
        store = RaisingStore(asyncio.CancelledError())
        with pytest.raises(asyncio.CancelledError):
            run(BasicSQLRetriever(store, model(GOOD), max_retries=2).retrieve(GOOD))
        assert len(store.calls) == 1 and debug_lines() == []


class TestOneStatementCheck:
    @pytest.mark.parametrize(
        ("answer", "reaches_the_store"),
        [("SELECT 1; DROP TABLE teas", False), ("SELEC name FROM teas", True), (None, False)],
    )
    def test_a_bad_answer_is_a_failed_attempt(self, answer, reaches_the_store):
        # Text the parser cannot read is not refused for that: the store's run tests it.
        store, processor = legacy_store(), model(answer, GOOD)
        assert names(run(BasicSQLRetriever(store, processor, max_retries=2).retrieve(BAD))) == [
            "assam",
            "sencha",
            "oolong",
        ]
        assert sent(store) == ([BAD, answer, GOOD] if reaches_the_store else [BAD, GOOD])

    def test_non_text_sql_goes_to_the_store_and_is_a_failed_attempt(self):
        store = legacy_store()
        with pytest.raises(RetrievalValueError, match="after 1 attempts") as caught:
            run(BasicSQLRetriever(store).retrieve(None))
        assert "must be a string, got NoneType" in str(caught.value.__cause__) and sent(store) == [None]
