"""The text-to-SQL transformer: SQL generated per question (together), then
formatted and checked with the real SQL parser one result after another, and
repaired by the retry model a bounded number of times."""

from __future__ import annotations

import asyncio
import inspect
import logging
import typing

import pytest
from sqlglot.errors import ParseError

from conftest import untyped
from query_transformer_fixtures import CallableLMInvoker, ScriptedLMInvoker, answer, processor, recording, run, within
from vexo_core.schema.component import is_main
from vexo_inference.component import LMComponentSlot
from vexo_inference.schema import LMOutput
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.query_transformer import OneToOneQueryTransformer
from vexo_retrieval.query_transformer import text_to_sql_query_transformer as module
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling
from vexo_retrieval.query_transformer.text_to_sql_query_transformer import (
    DEFAULT_RETRY_SYSTEM_PROMPT,
    DEFAULT_SYSTEM_PROMPT,
    TextToSQLQueryTransformer,
)

MIXED = "The lm_request_processor path and the lm_invoker path cannot be combined. Use only one of them and retry."
NEEDS_RETRY = (
    "retry_lm_request_processor or retry_lm_invoker must be provided when max_retries is greater than 0. "
    "Provide a retry language model and retry."
)
EXACTLY_ONE = "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry."
GOOD = "SELECT name FROM users"
BAD = "SELEC name FROM users"
Recording = recording(TextToSQLQueryTransformer)


def exhausted(retries):
    return f"Failed to generate a valid query after {retries} retries. Check the language model and the schema, then retry."


def invalid(sql):
    return f"Invalid SQL query generated: {sql}. Fix the SQL syntax and retry."


@pytest.fixture
def checks(monkeypatch):
    """Every syntax check the transformer makes, as (sql, dialect, error or None)."""
    seen = []
    real = module.validate_query

    def counting(*args, **kwargs):
        assert not kwargs, "the check takes its arguments by position"
        try:
            real(*args)
        except Exception as error:
            seen.append((*args, error))
            raise
        seen.append((*args, None))

    monkeypatch.setattr(module, "validate_query", counting)
    return seen


def repairing(*answers, **kwargs):
    return ScriptedLMInvoker(list(answers), **kwargs)


def repaired_for(transformer):
    """The questions the repairing model was asked about, in order."""
    return [s["query"] for s in transformer.sent if s.get("slot") == "retry"]


# ---------------------------------------------------------------------------
# Module and construction


def test_default_prompts():
    assert DEFAULT_SYSTEM_PROMPT == "\n".join([
        "<SYSTEM INSTRUCTION>",
        "You are an expert at converting natural language queries into optimized SQL queries based on a given database schema.",
        "",
        "Guidelines:",
        "1. Analyze the input query to understand the intent.",
        "2. Use the schema to identify correct tables, columns, and relationships.",
        "3. Generate valid, optimized SQL adhering to standard syntax.",
        "4. Address ambiguities by noting assumptions or clarifications.",
        "",
        "Input:",
        "- Query: A natural language question.",
        "{query}",
        "- Schema: Tables, columns, and relationships.",
        "{schema}",
        "",
        "Output:",
        "- The SQL query, formatted and efficient.",
        "</SYSTEM INSTRUCTION>",
    ])
    assert DEFAULT_RETRY_SYSTEM_PROMPT == "\n".join([
        "<SYSTEM INSTRUCTION>",
        "You are an expert at debugging and fixing SQL queries based on error messages and database schema.",
        "",
        "Guidelines:",
        "1. Carefully analyze the SQL error message to understand the specific issue.",
        "2. Examine the failed SQL query and identify syntax errors, incorrect table/column references, or logical problems.",
        "3. Use the schema to verify correct table names, column names, and relationships.",
        "4. Generate a corrected SQL query that resolves the specific error while maintaining the original query intent.",
        "5. Ensure the fixed query adheres to standard SQL syntax and is optimized.",
        "6. Do not output anything other than the corrected SQL query.",
        "",
        "Input:",
        "- Original Query: The natural language question that was being converted to SQL.",
        "{query}",
        "- Failed SQL: The SQL query that produced an error.",
        "{failed_query}",
        "- Error Message: The specific error returned by the database.",
        "{error_message}",
        "- Schema: Tables, columns, and relationships.",
        "{schema}",
        "",
        "Output:",
        "- A corrected SQL query.",
        "</SYSTEM INSTRUCTION>",
    ])


def test_class_shape():
    assert TextToSQLQueryTransformer.__bases__ == (OneToOneQueryTransformer,)
    assert untyped(TextToSQLQueryTransformer.__init__) == (
        "(self, lm_request_processor=None, extract_func=None, dialect='postgres', retry_lm_request_processor=None, "
        "retry_extract_func=None, max_retries=0, retry_params=None, on_error=<ErrorHandling.RAISE: 'raise'>, *, "
        "lm_invoker=None, fallback_lms=None, retry_lm_invoker=None, retry_fallback_lms=None)"
    )
    transform = TextToSQLQueryTransformer.transform
    assert inspect.iscoroutinefunction(transform) and is_main(transform)
    assert untyped(transform) == "(self, query, *, return_str=False)"
    assert typing.get_type_hints(transform)["return"] == list[str] | str | None
    assert inspect.iscoroutinefunction(TextToSQLQueryTransformer._validate_with_retry)
    assert untyped(TextToSQLQueryTransformer._validate_with_retry) == "(self, sql_query, query)"
    assert TextToSQLQueryTransformer._transform is OneToOneQueryTransformer._transform
    hints = typing.get_type_hints(TextToSQLQueryTransformer.__init__)
    assert hints["max_retries"] is int and hints["dialect"] is str and hints["retry_params"] == list[str] | None


def test_default_construction():
    invoker = answer(GOOD)
    transformer = TextToSQLQueryTransformer(lm_invoker=invoker)
    assert transformer.lm_slots is None and transformer.max_retries == 0 and transformer.dialect == "postgres"
    assert transformer.retry_params == [] and transformer.retry_extract_func is BaseQueryTransformer._default_extract_func
    assert transformer.extract_func is BaseQueryTransformer._default_extract_func
    assert transformer.on_error is ErrorHandling.RAISE and transformer.lm_invoker is invoker
    assert transformer.retry_params is not TextToSQLQueryTransformer(lm_invoker=invoker).retry_params


def test_construction_with_a_repair_model():
    main, fallback, repair = answer(GOOD), answer(GOOD), answer(GOOD)

    def extract(result):
        return result

    transformer = TextToSQLQueryTransformer(
        dialect="sqlite", retry_extract_func=extract, max_retries=2, retry_params=["schema"],
        lm_invoker=main, fallback_lms=[fallback], retry_lm_invoker=repair,
    )
    assert set(transformer.lm_slots) == {"default", "retry"}
    default, retry = transformer.lm_slots["default"], transformer.lm_slots["retry"]
    assert isinstance(default, LMComponentSlot) and isinstance(retry, LMComponentSlot)
    assert default.prompt_vars == {"schema", "query"} and default.default_system_template == DEFAULT_SYSTEM_PROMPT
    assert retry.prompt_vars == {"schema", "query", "failed_query", "error_message"}
    assert retry.default_system_template == DEFAULT_RETRY_SYSTEM_PROMPT
    assert transformer.lm_invoker is main and transformer.fallback_lms == [fallback]
    assert transformer.dialect == "sqlite" and transformer.retry_extract_func is extract
    assert transformer.max_retries == 2 and transformer.retry_params == ["schema"]
    other = TextToSQLQueryTransformer(lm_invoker=main, retry_lm_invoker=repair)
    assert other.lm_slots["retry"] is not transformer.lm_slots["retry"]


def test_the_slot_prompts_reach_the_models():
    seen = {}

    def record(name, reply):
        return CallableLMInvoker(lambda messages: seen.setdefault(name, messages) and reply)

    transformer = TextToSQLQueryTransformer(
        max_retries=1, retry_params=["schema"],
        lm_invoker=record("main", BAD), retry_lm_invoker=record("retry", GOOD),
    )
    assert run(transformer.transform({"query": "all names", "schema": "users(name)"})) == [GOOD]
    system = seen["main"][0].text
    assert system.startswith("<SYSTEM INSTRUCTION>") and "all names\n- Schema" in system and "users(name)" in system
    repair_system = seen["retry"][0].text
    assert f"{BAD}\n- Error Message" in repair_system and "users(name)\n\nOutput" in repair_system


def test_legacy_processors_for_both_models(caplog):
    caplog.set_level(logging.WARNING)
    main, repair = answer(GOOD), answer(GOOD)
    transformer = TextToSQLQueryTransformer(processor(main), retry_lm_request_processor=processor(repair), max_retries=1)
    assert transformer.lm_invoker is main and set(transformer.lm_slots) == {"default", "retry"}
    assert [r.getMessage() for r in caplog.records] == [
        "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead."
    ] * 2


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"lm_request_processor": "P", "lm_invoker": "I"}, MIXED),
        ({"lm_request_processor": "P", "fallback_lms": ["F"]}, MIXED),
        ({"retry_lm_request_processor": "P", "lm_invoker": "I"}, MIXED),
        ({"lm_request_processor": "P", "retry_fallback_lms": ["F"]}, MIXED),
        ({"lm_invoker": "I", "max_retries": 1}, NEEDS_RETRY),
        ({"lm_invoker": "I", "max_retries": 2, "retry_fallback_lms": ["F"]}, NEEDS_RETRY),
        ({"lm_invoker": "I", "retry_fallback_lms": ["F"]}, EXACTLY_ONE),
        ({"retry_lm_invoker": "I"}, EXACTLY_ONE),
        ({}, EXACTLY_ONE),
        # Refused at construction rather than failing later on every repair or loop.
        ({"lm_invoker": "I", "max_retries": -1}, "max_retries"),
        ({"lm_invoker": "I", "retry_lm_invoker": "I", "max_retries": 1, "retry_params": ["query", "slot"]}, "slot"),
    ],
)
def test_construction_errors(kwargs, message):
    made = {"P": lambda: processor(), "I": lambda: answer(GOOD), "F": lambda: answer(GOOD)}
    kwargs = {k: [made[x]() for x in v] if isinstance(v, list) and k != "retry_params" else made.get(v, lambda: v)()
              if isinstance(v, str) else v for k, v in kwargs.items()}
    instance = TextToSQLQueryTransformer.__new__(TextToSQLQueryTransformer)
    with pytest.raises(RetrievalValueError, match=message.replace(".", r"\.")):
        instance.__init__(**kwargs)
    assert instance.max_retries == kwargs.get("max_retries", 0)


def test_refused_settings_name_themselves():
    with pytest.raises(RetrievalValueError) as caught:
        TextToSQLQueryTransformer(lm_invoker=answer(GOOD), max_retries=-2)
    assert str(caught.value) == "max_retries must not be negative, got -2. Pass 0 or more and retry."
    with pytest.raises(RetrievalValueError) as caught:
        TextToSQLQueryTransformer(lm_invoker=answer(GOOD), retry_params=["slot"])
    assert str(caught.value) == (
        "retry_params cannot forward a field named slot, which selects the repair model. "
        "Rename the field and retry."
    )


# ---------------------------------------------------------------------------
# Generation, formatting and checking


@pytest.mark.parametrize(
    "reply",
    [f"```sql\n{GOOD}\n```", f"  {GOOD}  \n", f"```sql {GOOD}```", f"\n```sql\n\n{GOOD}\n\n```\n"],
)
def test_answers_come_back_formatted(reply, checks):
    transformer = TextToSQLQueryTransformer(lm_invoker=answer(reply))
    assert run(transformer.transform("all names")) == [GOOD]
    assert run(transformer.transform("all names", return_str=True)) == GOOD
    assert checks[0] == (GOOD, "postgres", None)


def test_a_fence_without_the_sql_tag_stays_and_fails():
    transformer = TextToSQLQueryTransformer(lm_invoker=answer(f"```\n{GOOD}\n```"))
    with pytest.raises(RetrievalValueError, match="after 0 retries"):
        run(transformer.transform("q"))


def test_no_retries_one_check_one_debug_message(checks, caplog):
    caplog.set_level(logging.DEBUG, logger="TextToSQLQueryTransformer")
    transformer = TextToSQLQueryTransformer(lm_invoker=answer(BAD))
    with pytest.raises(RetrievalValueError) as caught:
        run(transformer.transform("q"))
    assert str(caught.value) == exhausted(0)
    cause = caught.value.__cause__
    assert isinstance(cause, RetrievalValueError) and str(cause) == invalid(BAD)
    assert isinstance(cause.__cause__, ParseError)
    assert [c[0] for c in checks] == [BAD]
    messages = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert messages == [("DEBUG", f"Query validation failed on attempt 1: {invalid(BAD)}")]


def test_sql_that_never_parses_is_checked_three_times_with_two_repairs(checks, caplog):
    caplog.set_level(logging.DEBUG, logger="RecordingTextToSQLQueryTransformer")
    repair = repairing("SELECT FROM WHERE", "```sql\nSELECT (\n```")
    transformer = Recording(max_retries=2, lm_invoker=answer(BAD), retry_lm_invoker=repair)
    with pytest.raises(RetrievalValueError) as caught:
        run(transformer.transform("all names"))
    assert str(caught.value) == exhausted(2)
    assert [sql for sql, _, _ in checks] == [BAD, "SELECT FROM WHERE", "SELECT ("]
    assert caught.value.__cause__ is checks[-1][2]
    assert len(repair.calls) == 2
    repairs = [sent for sent in transformer.sent if sent.get("slot") == "retry"]
    assert [r["failed_query"] for r in repairs] == [BAD, "SELECT FROM WHERE"]
    assert [r["error_message"] for r in repairs] == [invalid(BAD), invalid("SELECT FROM WHERE")]
    assert [r.getMessage().split(":")[0] for r in caplog.records] == [
        f"Query validation failed on attempt {n}" for n in (1, 2, 3)
    ]


def test_a_repair_that_succeeds(checks):
    repair = repairing(f"```sql\n{GOOD}\n```")
    transformer = TextToSQLQueryTransformer(max_retries=3, lm_invoker=answer(BAD), retry_lm_invoker=repair)
    assert run(transformer.transform("q")) == [GOOD]
    assert [c[0] for c in checks] == [BAD, GOOD] and len(repair.calls) == 1


def test_a_check_error_whose_text_raises_keeps_the_failure_as_its_context(monkeypatch):
    class Unprintable(ValueError):
        def __str__(self):
            raise LookupError("no text")

    failure = Unprintable()

    def check(sql, dialect):
        raise failure

    monkeypatch.setattr(module, "validate_query", check)
    with pytest.raises(LookupError, match="no text") as caught:
        run(TextToSQLQueryTransformer(lm_invoker=answer(GOOD)).transform("q"))
    assert caught.value.__context__ is failure


def test_a_step_replaced_on_the_class_before_the_module_loads_still_runs(run_py_json):
    # Start-up instrumentation wraps the one-to-one step before anything imports this module.
    seen = run_py_json(
        """
        import asyncio, json, sys
        from vexo_retrieval.query_transformer import OneToOneQueryTransformer
        assert "vexo_retrieval.query_transformer.text_to_sql_query_transformer" not in sys.modules
        original, calls = OneToOneQueryTransformer._transform, []

        async def traced(self, query):
            calls.append(query)
            return await original(self, query)

        OneToOneQueryTransformer._transform = traced
        from vexo_inference.lm_invoker import CallableLMInvoker
        from vexo_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer

        transformer = TextToSQLQueryTransformer(lm_invoker=CallableLMInvoker(lambda messages: "SELECT 1"))
        print(json.dumps([asyncio.run(transformer.transform(["a", "b"])), calls]))
        """
    )
    assert seen == [["SELECT 1", "SELECT 1"], [["a", "b"]]]


STACKED = [
    f"{GOOD}; DROP TABLE users",
    f"```sql\n{GOOD};\nDELETE FROM users;\n```",
    f"{GOOD} -- done\n; DROP TABLE users",
    f"{GOOD} /* ; */ ; SELECT 2",
]


@pytest.mark.parametrize("stacked", STACKED)
def test_a_text_holding_more_than_one_statement_fails_the_check(stacked):
    # The parser's parse_one reads the first statement and ignores the rest.
    transformer = Recording(max_retries=1, lm_invoker=answer(stacked), retry_lm_invoker=repairing(GOOD))
    assert run(transformer.transform("q")) == [GOOD]
    shown = transformer.sent[-1]["error_message"]
    assert shown.startswith("Invalid SQL query generated:") and "holds 2 statements" in shown
    with pytest.raises(RetrievalValueError, match="after 0 retries") as caught:
        run(TextToSQLQueryTransformer(lm_invoker=answer(stacked)).transform("q"))
    assert "holds 2 statements" in str(caught.value.__cause__)


@pytest.mark.parametrize("reply", [f"{GOOD};", f"{GOOD}; -- done", f"{GOOD};;"])
def test_one_statement_with_its_own_terminator_passes(reply):
    assert run(TextToSQLQueryTransformer(lm_invoker=answer(reply)).transform("q")) == [reply]


@pytest.mark.parametrize(
    "query, retry_params, forwarded",
    [
        ("all names", [], {}),
        ("all names", ["query"], {"query": "all names"}),
        ({"query": "q", "schema": "s", "extra": "e"}, ["schema", "query"], {"query": "q", "schema": "s"}),
        ({"query": "q", "failed_query": "mine"}, ["failed_query"], {"failed_query": "mine"}),
        ({"query": "q"}, ["schema"], {}),
    ],
)
def test_the_repair_payload(query, retry_params, forwarded):
    transformer = Recording(
        max_retries=1, retry_params=retry_params, lm_invoker=answer(BAD), retry_lm_invoker=repairing(GOOD)
    )
    assert run(transformer.transform(query)) == [GOOD]
    repair = transformer.sent[-1]
    assert repair == {"failed_query": BAD, "error_message": invalid(BAD), **forwarded, "slot": "retry"}
    fields = [k for k in repair if k != "slot"]
    assert fields[:2] == ["failed_query", "error_message"] and fields[2:] == [k for k in forwarded if k not in fields[:2]]


def test_two_questions_generate_together_then_validate_in_order(checks):
    main = ScriptedLMInvoker({"first": "SELEC 1", "second": "SELEC 2"}, rendezvous=2)

    async def fix(messages):
        await asyncio.sleep(0.01)
        return messages[-1].text.split("\n")[0].removeprefix("failed_query: ").replace("SELEC", "SELECT")

    repair = CallableLMInvoker(fix)
    transformer = Recording(max_retries=1, retry_params=["query"], lm_invoker=main, retry_lm_invoker=repair)
    assert within(transformer.transform(["first", "second"])) == ["SELECT 1", "SELECT 2"]
    assert main.max_concurrent == 2
    assert [c[0] for c in checks] == ["SELEC 1", "SELECT 1", "SELEC 2", "SELECT 2"]
    assert repaired_for(transformer) == ["first", "second"]


def test_each_result_is_repaired_with_its_own_question():
    # The first question yields no SQL: the results that remain keep their own questions.
    replies = {"no sql here": [], "names": "SELEC name FROM t", "ages": "SELECT age FROM people"}
    main = CallableLMInvoker(lambda messages: LMOutput(texts=[]) if replies[messages[-1].text] == [] else replies[messages[-1].text])
    transformer = Recording(
        max_retries=1, retry_params=["query"], lm_invoker=main, retry_lm_invoker=repairing("SELECT name FROM t"),
        extract_func=lambda result: [] if result == "" else result,
    )
    assert run(transformer.transform(["no sql here", "names", "ages"])) == ["SELECT name FROM t", "SELECT age FROM people"]
    assert repaired_for(transformer) == ["names"]


def sql_unless_skipped(messages):
    """Unparsable SQL naming the question, or no text at all for a question starting with "skip"."""
    question = messages[-1].text
    return LMOutput(texts=[]) if question.startswith("skip") else f"SELEC {question} FROM t"


class NothingForEmptyText(Recording):
    @staticmethod
    def _normalize_lm_output(lm_output):
        return lm_output.text or []


class ValidatingAlone(Recording):
    async def _validate_with_retry(self, sql_query, query):
        self.__dict__.setdefault("validated", []).append((sql_query, query))
        return sql_query


@pytest.mark.parametrize("cls", [NothingForEmptyText, ValidatingAlone])
def test_host_hooks_of_the_generating_step_keep_each_question_with_its_sql(cls):
    transformer = cls(max_retries=1, retry_params=["query"], lm_invoker=CallableLMInvoker(sql_unless_skipped),
                      retry_lm_invoker=answer("SELECT 1"), extract_func=lambda result: result or [])
    results = run(transformer.transform(["skip this", "names", "skip that", "ages"]))
    if cls is ValidatingAlone:
        assert results == ["SELEC names FROM t", "SELEC ages FROM t"]
        assert transformer.validated == [("SELEC names FROM t", "names"), ("SELEC ages FROM t", "ages")]
    else:
        assert results == ["SELECT 1", "SELECT 1"] and repaired_for(transformer) == ["names", "ages"]


def test_calls_at_once_on_one_transformer_keep_their_own_questions():
    async def slow(messages):
        await asyncio.sleep(0.01 if messages[-1].text == "names" else 0)
        return sql_unless_skipped(messages)

    transformer = Recording(max_retries=1, retry_params=["query"], lm_invoker=CallableLMInvoker(slow),
                            retry_lm_invoker=answer("SELECT 1"), extract_func=lambda result: result or [])

    async def both():
        return await asyncio.gather(transformer.transform(["skip", "names"]),
                                    transformer.transform(["ages", "skip", "ids"]))

    assert within(both()) == [["SELECT 1"], ["SELECT 1", "SELECT 1"]]
    assert sorted(repaired_for(transformer)) == ["ages", "ids", "names"]


class OwnStep(Recording):
    async def _transform(self, query):
        self.__dict__.setdefault("asked", []).append(query)
        return ["SELECT 1", BAD]


class OwnFallback(Recording):
    def _keep_fallback(self, query):
        return ["SELECT 1", BAD]


@pytest.mark.parametrize("cls", [OwnStep, OwnFallback])
def test_results_of_a_subclass_step_or_fallback_are_paired_by_position(cls):
    def down(messages):
        raise ConnectionError("model down")

    transformer = cls(max_retries=1, retry_params=["query"], lm_invoker=CallableLMInvoker(down),
                      retry_lm_invoker=answer(GOOD), on_error="keep")
    questions = ["first", "second"]
    assert run(transformer.transform(questions)) == ["SELECT 1", GOOD]
    assert repaired_for(transformer) == ["second"]
    if cls is OwnStep:
        assert transformer.asked[0] is questions


def test_an_empty_list_makes_no_call():
    invoker = ScriptedLMInvoker([])
    transformer = TextToSQLQueryTransformer(lm_invoker=invoker)
    assert run(transformer.transform([])) == [] and run(transformer.transform([], return_str=True)) is None
    assert invoker.calls == []


@pytest.mark.parametrize("bad", ["", "   ", None, 3, ("q",)])
def test_bad_questions_are_refused_before_any_call(bad):
    invoker = ScriptedLMInvoker([])
    with pytest.raises(RetrievalValueError):
        run(TextToSQLQueryTransformer(lm_invoker=invoker, on_error="keep").transform(bad))
    assert invoker.calls == []


def test_the_policy_covers_only_the_generation_step(checks):
    def down(messages):
        raise ConnectionError("model down")

    empty = TextToSQLQueryTransformer(lm_invoker=CallableLMInvoker(down), on_error="empty")
    assert run(empty.transform("q")) == [] and run(empty.transform("q", return_str=True)) is None
    # The kept question is checked as if it were SQL...
    keep = TextToSQLQueryTransformer(lm_invoker=CallableLMInvoker(down), on_error="keep")
    assert run(keep.transform("  SELECT 1  ")) == ["SELECT 1"]
    with pytest.raises(RetrievalValueError, match="after 0 retries"):
        run(keep.transform("how many users?"))
    # ...and the repair step is outside the policy.
    def repair_down(messages):
        raise ConnectionError("repair down")

    broken_repair = TextToSQLQueryTransformer(
        max_retries=1, lm_invoker=answer(BAD), retry_lm_invoker=CallableLMInvoker(repair_down), on_error="keep"
    )
    with pytest.raises(ConnectionError, match="repair down"):
        run(broken_repair.transform("q"))


@pytest.mark.parametrize(
    "repair_answer, shown",
    [(LMOutput(texts=["SELECT 1", "SELECT 2"]), "['SELECT 1', 'SELECT 2']"), ({"sql": "SELECT 1", "n": 2}, "['SELECT 1']")],
)
def test_a_repair_that_is_not_a_string(repair_answer, shown, checks):
    transformer = TextToSQLQueryTransformer(max_retries=2, lm_invoker=answer(BAD), retry_lm_invoker=answer(repair_answer))
    with pytest.raises(RetrievalValueError) as caught:
        run(transformer.transform("q"))
    assert str(caught.value) == f"The extracted SQL is not a string: {shown}. Update the extractor to return a string and retry."
    assert caught.value.__cause__ is checks[-1][2]


def test_a_repair_extractor_of_our_own():
    transformer = TextToSQLQueryTransformer(
        max_retries=1, lm_invoker=answer(BAD), retry_lm_invoker=answer({"sql": GOOD, "why": "typo"}),
        retry_extract_func=BaseQueryTransformer.json_extractor("sql"),
    )
    assert run(transformer.transform("q")) == [GOOD]


def test_an_unknown_dialect_fails_every_check(checks):
    transformer = TextToSQLQueryTransformer(max_retries=1, dialect="no-such-dialect", lm_invoker=answer(GOOD),
                                            retry_lm_invoker=answer(GOOD))
    with pytest.raises(RetrievalValueError, match="after 1 retries") as caught:
        run(transformer.transform("q"))
    assert type(caught.value.__cause__) is ValueError and "no-such-dialect" in str(caught.value.__cause__)
    assert [c[1] for c in checks] == ["no-such-dialect"] * 2


def test_settings_are_read_at_each_call(checks):
    transformer = TextToSQLQueryTransformer(lm_invoker=answer("SELECT `a` FROM t"))
    with pytest.raises(RetrievalValueError):
        run(transformer.transform("q"))
    transformer.dialect = "mysql"
    assert run(transformer.transform("q")) == ["SELECT `a` FROM t"]
    repair = repairing(GOOD)
    transformer = TextToSQLQueryTransformer(max_retries=1, lm_invoker=answer(BAD), retry_lm_invoker=repair)
    transformer.max_retries = 0
    with pytest.raises(RetrievalValueError, match="after 0 retries"):
        run(transformer.transform("q"))
    assert repair.calls == []


def test_repairs_run_one_at_a_time_and_cancellation_reaches_the_caller():
    repair = ScriptedLMInvoker([GOOD] * 4, delay=0.005)
    transformer = TextToSQLQueryTransformer(max_retries=1, lm_invoker=answer(BAD), retry_lm_invoker=repair)
    assert run(transformer.transform(["a", "b", "c"])) == [GOOD] * 3
    assert repair.max_concurrent == 1

    stuck = ScriptedLMInvoker([GOOD], delay=30)
    transformer = TextToSQLQueryTransformer(max_retries=1, lm_invoker=answer(BAD), retry_lm_invoker=stuck, on_error="keep")

    async def main():
        task = asyncio.create_task(transformer.transform("q"))
        while not stuck.calls:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return stuck._active

    assert within(main()) == 0


def test_nothing_of_a_call_stays_in_the_callers_context():
    import contextvars

    def leftovers():
        return [value for var, value in contextvars.copy_context().items()
                if var.name.startswith("vexo_retrieval") and value is not None]

    async def main():
        ok = TextToSQLQueryTransformer(lm_invoker=answer(GOOD))
        assert await ok.transform(["a", "b"]) == [GOOD, GOOD]
        assert leftovers() == []
        failing = TextToSQLQueryTransformer(lm_invoker=answer(BAD))
        with pytest.raises(RetrievalValueError):
            await failing.transform("q")
        assert leftovers() == []
        stuck = TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker([GOOD], delay=30))
        task = asyncio.create_task(stuck.transform("q"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert leftovers() == []

    within(main())
