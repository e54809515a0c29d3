"""SQL text cleaning and syntax checks (vexo_retrieval.utils.sql_utils)."""

from __future__ import annotations

import inspect

import pytest
import sqlglot
import sqlglot.errors

from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.utils.dict_utils import flatten_str_dict
from vexo_retrieval.utils.sql_utils import format_sql_query, validate_query


FENCE = "```"


@pytest.mark.parametrize(
    ("raw", "clean"),
    [
        pytest.param("```sql\n\n   SELECT * FROM t;  \n\n```", "SELECT * FROM t;", id="fenced-with-blank-lines"),
        pytest.param("  \t```sql\nSELECT 1\n```\n  ", "SELECT 1", id="whitespace-outside-fence"),
        pytest.param("```\nSELECT 1\n```", "```\nSELECT 1", id="bare-fence-keeps-opening"),
        pytest.param("```SQL\nSELECT 1\n```", "```SQL\nSELECT 1", id="capital-word-keeps-opening"),
        pytest.param("```Sql SELECT 1", "```Sql SELECT 1", id="mixed-case-no-closing"),
        pytest.param("  SELECT 1  \n", "SELECT 1", id="no-fence-trimmed"),
        pytest.param("\r\n\t\v\fSELECT 1\f\v\t\r\n", "SELECT 1", id="ascii-whitespace"),
        pytest.param("```sqlSELECT 1```", "SELECT 1", id="no-newlines"),
        pytest.param("```sql```", "", id="only-fences"),
        pytest.param("```sql", "", id="only-opening"),
        pytest.param(FENCE, "", id="three-backquotes"),
        pytest.param(FENCE * 2, FENCE, id="closing-removed-once"),
        pytest.param("```sql ```sql SELECT 1", "```sql SELECT 1", id="opening-removed-once"),
        pytest.param("```sql\nSELECT '```'\n```", "SELECT '```'", id="backquotes-inside"),
        pytest.param("```sql\nSELECT 1\n``` trailing", "SELECT 1\n``` trailing", id="text-after-closing"),
        pytest.param("```sqlite\nSELECT 1\n```", "ite\nSELECT 1", id="prefix-is-literal"),
        pytest.param("", "", id="empty"),
        pytest.param("   \n\t ", "", id="blank"),
        pytest.param("```sql\nSELECT 'é 日本 😀'\n```", "SELECT 'é 日本 😀'", id="non-ascii"),
        pytest.param("```sql\nSELECT '\x00'\n```", "SELECT '\x00'", id="embedded-nul"),
        pytest.param("```sql\nSELECT '\ud800'\n```", "SELECT '\ud800'", id="lone-surrogate"),
        pytest.param("SELECT\n  a,\n  b\nFROM t", "SELECT\n  a,\n  b\nFROM t", id="inner-text-untouched"),
    ],
)
def test_format_sql_query(raw, clean):
    assert format_sql_query(raw) == clean
    assert format_sql_query(query=raw) == clean
    assert type(format_sql_query(raw)) is str


def test_format_sql_query_accepts_str_subclass():
    class Sql(str):
        pass

    assert format_sql_query(Sql("```sql\nSELECT 1\n```")) == "SELECT 1"


@pytest.mark.parametrize(
    "query",
    ["SELECT 1", "SELECT a::int FROM t WHERE b ILIKE 'x%'", "SELECT * FROM users WHERE id = 3 LIMIT 5"],
)
def test_validate_query_accepts_valid_sql(query):
    assert validate_query(query) is None
    assert validate_query(query, "postgres") is None
    assert validate_query(query=query, dialect="postgres") is None


@pytest.mark.parametrize(
    "query",
    [
        "SELEC * FROM users",
        "SELECT * FROM t WHERE",
        "SELECT (1",
        "",
        ";",
        "SELECT {0} %s {} %(x)s FROM WHERE",
        "SELECT 'é' FROM WHERE \x00",
        "SELECT '\ud800' FROM WHERE",
    ],
    ids=repr,
)
def test_validate_query_rejects_bad_syntax(query):
    with pytest.raises(RetrievalValueError) as info:
        validate_query(query)
    assert info.value.message == f"Invalid SQL query generated: {query}. Fix the SQL syntax and retry."
    assert isinstance(info.value.__cause__, sqlglot.errors.ParseError)
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(
    ("query", "dialect"),
    [
        ("SELECT `a` FROM t", "postgres"),
        ("SELECT `a` FROM t", "mysql"),
        ("SELECT TOP 5 * FROM t", "tsql"),
        ("SELECT TOP 5 * FROM t", "postgres"),
        ("SELECT 'abc", "postgres"),
        ("SELECT 1 /* open comment", "postgres"),
        ("SELECT 1", "no_such_dialect"),
        ("SELECT 1", ""),
        ("SELECT x FROM t", "duckdb"),
        ("SELECT 1", None),
        ("SELECT 1", 42),
    ],
)
def test_validate_query_mirrors_the_parser(query, dialect):
    """Accept what the parser accepts; only its parse error is turned into a coded error."""
    try:
        sqlglot.parse_one(query, dialect=dialect)
    except sqlglot.errors.ParseError:
        with pytest.raises(RetrievalValueError) as info:
            validate_query(query, dialect)
        assert isinstance(info.value.__cause__, sqlglot.errors.ParseError)
    except Exception as exc:  # noqa: BLE001 - any other parser error must come through as is
        with pytest.raises(type(exc)) as info:
            validate_query(query, dialect=dialect)
        assert not isinstance(info.value, RetrievalValueError)
        assert str(info.value) == str(exc)
    else:
        assert validate_query(query, dialect=dialect) is None


def test_validate_query_default_dialect_is_postgres():
    # Backquoted names parse in mysql but not in postgres.
    assert validate_query("SELECT `a` FROM t", dialect="mysql") is None
    with pytest.raises(RetrievalValueError):
        validate_query("SELECT `a` FROM t")
    assert inspect.signature(validate_query).parameters["dialect"].default == "postgres"


def test_validate_query_passes_other_parser_errors_through():
    with pytest.raises(sqlglot.errors.TokenError):
        validate_query("SELECT 'never closed")
    with pytest.raises(ValueError) as info:
        validate_query("SELECT 1", dialect="no_such_dialect")
    assert not isinstance(info.value, RetrievalValueError)
    with pytest.raises(Exception) as info:
        validate_query(None)
    assert not isinstance(info.value, RetrievalValueError)


def test_validate_query_calls_the_parser_exactly_so(run_py_json):
    result = run_py_json(
        """
        import json
        import sqlglot
        import sqlglot.errors

        calls = []
        class Subclassed(sqlglot.errors.ParseError):
            pass

        outcomes = iter([None, sqlglot.errors.ParseError("nope"), Subclassed("sub"), sqlglot.errors.TokenError("tok")])

        def recording_parse_one(*args, **kwargs):
            calls.append([list(args), kwargs])
            outcome = next(outcomes)
            if outcome is not None:
                raise outcome
            return object()

        sqlglot.parse_one = recording_parse_one
        from vexo_retrieval.utils.sql_utils import validate_query
        from vexo_retrieval.exceptions import RetrievalValueError

        seen = [repr(validate_query("SELECT 1"))]
        for query in ["SELECT bad", "SELECT sub", "SELECT tok"]:
            try:
                validate_query(query, dialect="bigquery")
            except RetrievalValueError as exc:
                seen.append(["coded", exc.message, type(exc.__cause__).__name__])
            except Exception as exc:
                seen.append(["other", type(exc).__name__])
        print(json.dumps({"calls": calls, "seen": seen}))
        """
    )
    assert result["calls"] == [
        [["SELECT 1"], {"dialect": "postgres"}],
        [["SELECT bad"], {"dialect": "bigquery"}],
        [["SELECT sub"], {"dialect": "bigquery"}],
        [["SELECT tok"], {"dialect": "bigquery"}],
    ]
    assert result["seen"] == [
        "None",
        ["coded", "Invalid SQL query generated: SELECT bad. Fix the SQL syntax and retry.", "ParseError"],
        ["coded", "Invalid SQL query generated: SELECT sub. Fix the SQL syntax and retry.", "Subclassed"],
        ["other", "TokenError"],
    ]


@pytest.mark.parametrize(
    ("fn", "names"),
    [(format_sql_query, ["query"]), (validate_query, ["query", "dialect"]), (flatten_str_dict, ["data"])],
    ids=["format_sql_query", "validate_query", "flatten_str_dict"],
)
def test_utility_signatures(fn, names):
    params = list(inspect.signature(fn).parameters.values())
    assert [p.name for p in params] == names
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
