"""The basic SQL retriever: one statement on a SQLite store with bind parameters
and a row limit, corrected by a scripted language model when it fails, and the
one-statement check in front of the store."""

from __future__ import annotations

import asyncio
import logging

import pytest
from sql_fixtures import BAD, GOOD, RaisingStore, fenced, model, names, run, sent, sqlite_store, tea_count
from vexo_datastore.exceptions import DatastoreRuntimeError, DatastoreValueError
from vexo_inference import LMRequestProcessor, ScriptedLMInvoker
from vexo_inference.exceptions import InvokerRuntimeError

from vexo_retrieval import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever

MISSING = "A retry language model is missing. Provide lm_request_processor when max_retries is greater than 0 and retry."
UNSUPPORTED = (
    "The language model returned an unsupported output. Use a language model that returns text or structured "
    "output and retry."
)
STILL_BAD = "SELECT nme FROM teas"


def exhausted(attempts, retries):
    return (
        f"Failed to retrieve data after {attempts} attempts ({retries} retries). "
        "Check the SQL query and database connection, then retry."
    )


@pytest.fixture
def debug_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="BasicSQLRetriever")
    return lambda: [m for m in caplog.messages if m.startswith("Query execution failed")]


class TestConstruction:
    def test_signature_and_attributes(self):
        store, processor = sqlite_store(), model()
        r = BasicSQLRetriever(store, processor, None, 2, str.strip)
        assert (r.data_store, r.lm_request_processor, r.max_retries, r.preprocess_query_func) == (
            store,
            processor,
            2,
            str.strip,
        )
        assert r.extract_func is BasicSQLRetriever._default_extract_func

    @pytest.mark.parametrize("processor", [None, 0, ""])
    def test_retries_need_a_model(self, processor):
        with pytest.raises(RetrievalValueError) as caught:
            BasicSQLRetriever(sqlite_store(), processor, max_retries=1)
        assert str(caught.value) == MISSING

    @pytest.mark.parametrize("max_retries", [0, -1])
    def test_no_retries_need_no_model(self, max_retries):
        assert BasicSQLRetriever(sqlite_store(), max_retries=max_retries).max_retries == max_retries


class TestRetrieval:
    def test_success_at_once(self, debug_lines):
        store = sqlite_store()
        r = BasicSQLRetriever(store, preprocess_query_func=lambda sql: sql + " LIMIT 5")
        frame = run(r.retrieve("SELECT name FROM teas WHERE price > :p ORDER BY price", params={"p": 9}, max_rows=1))
        assert names(frame) == ["sencha"]
        assert [c.kwargs for c in store.calls] == [
            {"query": "SELECT name FROM teas WHERE price > :p ORDER BY price LIMIT 5", "params": {"p": 9}, "max_rows": 1}
        ]
        sql, again = run(r.retrieve(GOOD, return_query=True))
        assert sql == GOOD + " LIMIT 5" and names(again) == ["assam", "sencha", "oolong"]
        assert debug_lines() == []

    def test_params_and_max_rows_default_to_none(self):
        store = sqlite_store()
        run(BasicSQLRetriever(store).retrieve(GOOD, unknown_keyword=1))
        assert store.calls[0].kwargs == {"query": GOOD, "params": None, "max_rows": None}

    def test_corrected_on_the_second_try(self, debug_lines):
        # Two retries; the model's first correction still fails, its second works.
        store = sqlite_store()
        processor = model(STILL_BAD, fenced(GOOD))
        r = BasicSQLRetriever(store, processor, max_retries=2)
        sql, frame = run(r.retrieve(BAD, params={}, return_query=True))
        assert sent(store) == [BAD, STILL_BAD, GOOD]
        assert sql == GOOD and names(frame) == ["assam", "sencha", "oolong"]
        assert [call["query"] for call in processor.calls] == [BAD, STILL_BAD]
        assert processor.calls[0]["error_message"] == str(DatastoreValueError(
            "The SQL statement failed: no such column: nam. Fix the statement and retry."))
        assert debug_lines() == [
            "Query execution failed on attempt 0: The SQL statement failed: no such column: nam. Fix the statement "
            "and retry.",
            "Query execution failed on attempt 1: The SQL statement failed: no such column: nme. Fix the statement "
            "and retry.",
        ]

    def test_without_a_model_the_store_error_comes_back_unchanged(self, debug_lines):
        store = sqlite_store()
        with pytest.raises(DatastoreValueError, match="no such column: nam") as caught:
            run(BasicSQLRetriever(store).retrieve(BAD))
        assert caught.value.__cause__ is not None  # the store's own chaining, untouched
        assert sent(store) == [BAD] and len(debug_lines()) == 1

    def test_no_retries_with_a_model_wraps_the_error(self):
        store, processor = sqlite_store(), model(GOOD)
        with pytest.raises(RetrievalValueError) as caught:
            run(BasicSQLRetriever(store, processor).retrieve(BAD))
        assert str(caught.value) == exhausted(1, 0)
        assert isinstance(caught.value.__cause__, DatastoreValueError)
        assert processor.calls == [] and sent(store) == [BAD]

    def test_corrections_that_keep_failing(self, debug_lines):
        store, processor = sqlite_store(), model(STILL_BAD, STILL_BAD, GOOD)
        with pytest.raises(RetrievalValueError) as caught:
            run(BasicSQLRetriever(store, processor, max_retries=2).retrieve(BAD))
        assert str(caught.value) == exhausted(3, 2)
        assert "no such column: nme" in str(caught.value.__cause__)
        assert len(store.calls) == 3 and len(processor.calls) == 2
        assert [line.split(":")[0] for line in debug_lines()] == [
            f"Query execution failed on attempt {n}" for n in range(3)
        ]

    @pytest.mark.parametrize("max_retries", [-1, -(2**70)])
    def test_negative_retries_run_nothing(self, max_retries):
        store = sqlite_store()
        r = BasicSQLRetriever(store, max_retries=max_retries)
        with pytest.raises(RetrievalValueError) as caught:
            run(r.retrieve(GOOD))
        assert str(caught.value) == exhausted(max_retries + 1, max_retries) and caught.value.__cause__ is None
        assert store.calls == []

    def test_a_processor_removed_later_lets_failures_through(self):
        r = BasicSQLRetriever(sqlite_store(), model(GOOD), max_retries=1)
        r.lm_request_processor = None
        with pytest.raises(DatastoreValueError):
            run(r.retrieve(BAD))


class TestCorrectionRequest:
    def test_request_holds_the_statement_before_preprocessing(self):
        processor = model(GOOD)
        r = BasicSQLRetriever(sqlite_store(), processor, max_retries=1, preprocess_query_func=lambda s: s + " LIMIT 2")
        sql, _ = run(r.retrieve(BAD, return_query=True))
        assert sql == GOOD + " LIMIT 2"
        assert set(processor.calls[0]) == {"query", "error_message"} and processor.calls[0]["query"] == BAD

    def test_extra_variables_pass_and_cannot_replace_the_fixed_ones(self):
        processor = model(GOOD)
        extras = {"query": "mine", "error_message": "mine", "schema": "teas(name, kind, price)"}
        run(BasicSQLRetriever(sqlite_store(), processor, max_retries=1).retrieve(BAD, prompt_kwargs=extras))
        assert processor.calls[0]["query"] == BAD
        assert "no such column" in processor.calls[0]["error_message"]
        assert processor.calls[0]["schema"] == "teas(name, kind, price)"
        assert extras == {"query": "mine", "error_message": "mine", "schema": "teas(name, kind, price)"}

    def test_prompt_template_sees_the_variables(self):
        invoker = ScriptedLMInvoker([GOOD])
        processor = LMRequestProcessor(invoker, user_template="Fix {query}: {error_message}")
        run(BasicSQLRetriever(sqlite_store(), processor, max_retries=1).retrieve(BAD))
        assert invoker.calls[0][-1].text.startswith(f"Fix {BAD}: The SQL statement failed: no such column: nam")

    def test_an_extractor_returning_a_list_is_refused_with_the_store_error_as_cause(self):
        r = BasicSQLRetriever(sqlite_store(), model(GOOD), extract_func=lambda out: [out], max_retries=1)
        with pytest.raises(RetrievalValueError) as caught:
            run(r.retrieve(BAD))
        assert str(caught.value) == (
            f"The extracted SQL is not a string: ['{GOOD}']. Update the extractor to return a string and retry."
        )
        assert isinstance(caught.value.__cause__, DatastoreValueError)

    def test_a_model_giving_no_text_is_refused_by_the_default_extractor(self):
        processor = model(GOOD, output_parser=lambda output: None)
        with pytest.raises(RetrievalValueError) as caught:
            run(BasicSQLRetriever(sqlite_store(), processor, max_retries=1).retrieve(BAD))
        assert str(caught.value) == UNSUPPORTED

    def test_a_failing_model_ends_the_retrieval(self):
        store = sqlite_store()
        with pytest.raises(InvokerRuntimeError, match="no reply left"):
            run(BasicSQLRetriever(store, model(), max_retries=3).retrieve(BAD))
        assert sent(store) == [BAD]


class TestFailureKinds:
    @pytest.mark.parametrize(
        ("error", "corrected"),
        [
            (DatastoreRuntimeError("database is locked"), True),
            (RuntimeError("connection lost"), True),
            (ValueError("bad value"), True),
            (NotImplementedError("not here"), True),
            (TypeError("wrong type"), False),
            (KeyError("k"), False),
            (TimeoutError("slow"), False),
        ],
        ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else str(v),
    )
    def test_value_and_runtime_errors_are_corrected_others_end_at_once(self, error, corrected, debug_lines):
        store, processor = RaisingStore(error), model(GOOD)
        with pytest.raises(RetrievalValueError if corrected else type(error)) as caught:
            run(BasicSQLRetriever(store, processor, max_retries=1).retrieve(GOOD))
        if corrected:
            assert caught.value.__cause__ is error and len(store.calls) == 2 and len(processor.calls) == 1
        else:
            assert caught.value is error and len(store.calls) == 1 and processor.calls == []
            assert debug_lines() == []

    def test_a_closed_store_is_a_runtime_failure(self):
        store = sqlite_store()
        store.close()
        with pytest.raises(RetrievalValueError) as caught:
            run(BasicSQLRetriever(store, model(GOOD), max_retries=1).retrieve(GOOD))
        assert isinstance(caught.value.__cause__, DatastoreRuntimeError)

    @pytest.mark.parametrize(("error", "corrected"), [(ValueError("no"), True), (TypeError("no"), False)])
    def test_preprocessing_errors(self, error, corrected):
        def preprocess(sql):
            if sql == BAD:
                raise error
            return sql

        store = sqlite_store()
        r = BasicSQLRetriever(store, model(GOOD), max_retries=1, preprocess_query_func=preprocess)
        if corrected:
            assert names(run(r.retrieve(BAD))) == ["assam", "sencha", "oolong"] and sent(store) == [GOOD]
        else:
            with pytest.raises(TypeError):
                run(r.retrieve(BAD))
            assert store.calls == []

    def test_cancellation_passes_through(self):
        store = RaisingStore(asyncio.CancelledError())
        with pytest.raises(asyncio.CancelledError):
            run(BasicSQLRetriever(store, model(GOOD), max_retries=2).retrieve(GOOD))
        assert len(store.calls) == 1


class TestOneStatementCheck:
    """The caller's SQL runs as written; the model's as written too, once it holds no
    statement separator or comment marker and is not read as other than one statement."""

    @pytest.mark.parametrize(
        ("answer", "why"),
        [
            ("SELECT name FROM teas; DROP TABLE teas", "holds ';'"),
            ("```sql\nSELECT 1;\nDELETE FROM teas;\n```", "holds ';'"),
            ("", "holds 0 statements"),
            ("```sql\n```", "holds 0 statements"),
            ("-- nothing but a comment", "holds '--'"),
            (None, "holds 0 statements"),  # a model that produced no text
        ],
    )
    def test_a_bad_answer_is_a_failed_attempt_that_never_reaches_the_store(self, answer, why):
        store, processor = sqlite_store(), model(answer, fenced(GOOD))
        sql, frame = run(BasicSQLRetriever(store, processor, max_retries=2).retrieve(BAD, return_query=True))
        assert sent(store) == [BAD, GOOD] and sql == GOOD
        assert why in processor.calls[1]["error_message"]
        assert tea_count(store) == 3

    @pytest.mark.parametrize(
        ("answer", "why"),
        [
            ("SELEC name FROM teas", 'near "SELEC": syntax error'),
            ("SELECT name FROM", "incomplete input"),
            ("SELECT 'unterminated", "unrecognized token"),
        ],
    )
    def test_an_answer_the_parser_cannot_read_is_tested_by_the_store(self, answer, why):
        store, processor = sqlite_store(), model(answer, fenced(GOOD))
        sql, frame = run(BasicSQLRetriever(store, processor, max_retries=2).retrieve(BAD, return_query=True))
        assert sent(store) == [BAD, answer, GOOD] and sql == GOOD
        assert processor.calls[1]["query"] == answer and why in processor.calls[1]["error_message"]

    def test_a_bad_last_answer_ends_in_the_exhausted_error(self):
        store = sqlite_store()
        r = BasicSQLRetriever(store, model("SELECT 1; DROP TABLE teas"), max_retries=1)
        with pytest.raises(RetrievalValueError) as caught:
            run(r.retrieve(BAD))
        assert str(caught.value) == exhausted(2, 1)
        assert "holds ';'" in str(caught.value.__cause__) and sent(store) == [BAD]

    @pytest.mark.parametrize("preprocessed", [None, b"SELECT 1", 42])
    def test_preprocessing_to_something_not_text_ends_at_once(self, preprocessed):
        store, processor = sqlite_store(), model(GOOD)
        r = BasicSQLRetriever(store, processor, max_retries=1, preprocess_query_func=lambda sql: preprocessed)
        with pytest.raises(TypeError, match="must be a string"):
            run(r.retrieve(GOOD))
        assert sent(store) == [preprocessed] and processor.calls == []

    def test_a_correction_preprocessed_to_something_not_text_ends_at_once(self):
        store, processor = sqlite_store(), model(GOOD)
        # The caller's statement passes; the model's, preprocessed to bytes, cannot be checked.
        r = BasicSQLRetriever(
            store, processor, max_retries=1, preprocess_query_func=lambda sql: sql if sql == BAD else sql.encode()
        )
        with pytest.raises(RetrievalTypeError, match="must be a string, got bytes"):
            run(r.retrieve(BAD))
        assert sent(store) == [BAD]

    @pytest.mark.parametrize(
        "sql",
        [
            "SELECT name FROM teas;",
            "SELECT name FROM teas ;  \n",
            "SELECT name FROM teas WHERE name <> 'a;b'",
            "SELECT name FROM teas -- ; DROP TABLE teas",
            "SELECT name FROM teas; -- the end",
            "SELECT name FROM teas /* ; */ ;",
            'SELECT "name" FROM [teas]',
        ],
    )
    def test_one_statement_runs_however_it_is_written(self, sql):
        store = sqlite_store()
        assert names(run(BasicSQLRetriever(store).retrieve(sql))) == ["sencha", "assam", "oolong"]
        assert sent(store) == [sql]


class TestConcurrency:
    def test_each_statement_of_a_batch_keeps_its_own_corrections(self):
        store = sqlite_store()

        def fix(messages):
            return fenced(messages[-1].text.split("\n")[0].replace("nam ", "name ").removeprefix("query: "))

        processor = model(fix, fix, user_template="{query}\n{error_message}")
        r = BasicSQLRetriever(store, processor, max_retries=1)
        statements = ["SELECT nam FROM teas WHERE kind = 'green'", "SELECT nam FROM teas WHERE kind = 'black'"]
        frames = run(r.retrieve(statements))
        assert [names(f) for f in frames] == [["sencha"], ["assam"]]
        assert len(store.calls) == 4
