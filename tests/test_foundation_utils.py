"""SQL text cleaning and syntax checks, string-dict flattening, media accessors."""

from __future__ import annotations

import inspect
import logging

import pytest
import sqlglot
import sqlglot.errors

from vexo_core.schema.multimodal import MediaType
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.schema import media_utils
from vexo_retrieval.schema.media_utils import get_image_metadata, get_media_metadata
from vexo_retrieval.utils.dict_utils import flatten_str_dict
from vexo_retrieval.utils.sql_utils import format_sql_query, validate_query

FENCE = "```"


# --- format_sql_query ----------------------------------------------------------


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


# --- validate_query ------------------------------------------------------------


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


# --- flatten_str_dict ---------------------------------------------------------


class PlainStr(str):
    pass


class StrList(list):
    pass


@pytest.mark.parametrize(
    ("data", "flat"),
    [
        pytest.param({"a": "one", "b": ["two", "three"], "c": ["four", 5], "d": 6}, ["one", "two", "three"], id="mixed"),
        pytest.param({}, [], id="empty"),
        pytest.param({"a": []}, [], id="empty-list"),
        pytest.param({"a": ("x", "y")}, [], id="tuple-skipped"),
        pytest.param({"a": {"x", "y"}, "b": {"k": "v"}, "c": None, "d": 1.5, "e": b"bytes"}, [], id="others-skipped"),
        pytest.param({"a": [["x"]], "b": ["x", None], "c": [1, "x"]}, [], id="impure-lists-add-nothing"),
        pytest.param({"a": "x", "b": "x", "c": ["x", "x"]}, ["x", "x", "x", "x"], id="duplicates-kept"),
        pytest.param({"z": "last-key", "a": "first-key"}, ["last-key", "first-key"], id="mapping-order"),
        pytest.param({1: "int key", None: ["none key"]}, ["int key", "none key"], id="keys-ignored"),
        pytest.param({"a": "", "b": [""]}, ["", ""], id="empty-strings"),
        pytest.param({"a": "é\x00\ud800"}, ["é\x00\ud800"], id="odd-characters"),
    ],
)
def test_flatten_str_dict(data, flat):
    snapshot = repr(data)
    got = flatten_str_dict(data)
    assert got == flat and type(got) is list
    assert flatten_str_dict(data=data) == flat
    assert repr(data) == snapshot


def test_flatten_str_dict_keeps_subclass_objects():
    s1, s2, s3 = PlainStr("one"), PlainStr("two"), "three"
    got = flatten_str_dict({"a": s1, "b": StrList([s2, s3])})
    assert got == ["one", "two", "three"]
    assert got[0] is s1 and got[1] is s2 and got[2] is s3
    assert flatten_str_dict({"a": ["x"]}) is not flatten_str_dict({"a": ["x"]})


def test_flatten_str_dict_uses_values_of_any_mapping():
    class OnlyValues:
        def values(self):
            return iter(["from values()", ["a", "b"], 3])

    class Overriding(dict):
        def values(self):
            return ["overridden"]

    assert flatten_str_dict(OnlyValues()) == ["from values()", "a", "b"]
    assert flatten_str_dict(Overriding(k="hidden")) == ["overridden"]


def test_flatten_str_dict_errors_of_the_mapping_pass_through():
    class Broken:
        def values(self):
            raise KeyError("gone")

    with pytest.raises(KeyError):
        flatten_str_dict(Broken())
    with pytest.raises(AttributeError):
        flatten_str_dict(None)


# --- media accessors -----------------------------------------------------------

MEDIA_LOGGER = "vexo_retrieval.schema.media_utils"
MEDIA_WARNING = (
    "get_media_metadata is deprecated and will be removed in v0.7. "
    "Use Chunk.get_media_metadata from vexo_core.schema.chunk instead."
)
IMAGE_WARNING = (
    "get_image_metadata is deprecated and will be removed in v0.7. "
    "Use Chunk.get_media_metadata from vexo_core.schema.chunk instead with media_type=MediaType.IMAGE."
)


class RecordingChunk:
    """Stands in for a chunk: records how it is asked and returns a marker."""

    def __init__(self, fail=False):
        self.calls = []
        self.result = [object()]
        self.fail = fail

    def get_media_metadata(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.fail:
            raise LookupError("no media here")
        return self.result


def media_warnings(caplog):
    return [
        (r.levelno, r.getMessage())
        for r in caplog.records
        if r.name == MEDIA_LOGGER
    ]


@pytest.fixture
def media_caplog(caplog):
    caplog.set_level(logging.DEBUG, logger=MEDIA_LOGGER)
    return caplog


@pytest.mark.parametrize(
    ("call", "expected_arg", "message"),
    [
        (lambda c: get_media_metadata(c), None, MEDIA_WARNING),
        (lambda c: get_media_metadata(c, MediaType.IMAGE), MediaType.IMAGE, MEDIA_WARNING),
        (lambda c: get_media_metadata(chunk=c, media_type=MediaType.IMAGE), MediaType.IMAGE, MEDIA_WARNING),
        (lambda c: get_image_metadata(c), MediaType.IMAGE, IMAGE_WARNING),
        (lambda c: get_image_metadata(chunk=c), MediaType.IMAGE, IMAGE_WARNING),
    ],
    ids=["media-default", "media-image", "media-keywords", "image", "image-keyword"],
)
def test_media_accessors_warn_and_delegate(media_caplog, call, expected_arg, message):
    chunk = RecordingChunk()
    assert call(chunk) is chunk.result
    assert len(chunk.calls) == 1
    args, kwargs = chunk.calls[0]
    assert kwargs == {}
    assert len(args) == 1 and args[0] is expected_arg
    assert media_warnings(media_caplog) == [(logging.WARNING, message)]


def test_media_accessors_warn_on_every_call(media_caplog):
    chunk = RecordingChunk()
    get_media_metadata(chunk)
    get_media_metadata(chunk)
    get_image_metadata(chunk)
    assert media_warnings(media_caplog) == [
        (logging.WARNING, MEDIA_WARNING),
        (logging.WARNING, MEDIA_WARNING),
        (logging.WARNING, IMAGE_WARNING),
    ]


@pytest.mark.parametrize(
    ("accessor", "message"), [(get_media_metadata, MEDIA_WARNING), (get_image_metadata, IMAGE_WARNING)]
)
def test_media_accessors_warn_before_the_chunk_fails(media_caplog, accessor, message):
    with pytest.raises(LookupError, match="no media here"):
        accessor(RecordingChunk(fail=True))
    assert media_warnings(media_caplog) == [(logging.WARNING, message)]
    media_caplog.clear()
    with pytest.raises(AttributeError):
        accessor(None)
    assert media_warnings(media_caplog) == [(logging.WARNING, message)]


def test_media_accessors_on_a_real_chunk(chunk, media_caplog):
    record = chunk("a")
    assert get_media_metadata(record) == record.get_media_metadata(None)
    assert get_media_metadata(record, MediaType.IMAGE) == record.get_media_metadata(MediaType.IMAGE)
    assert get_image_metadata(record) == record.get_media_metadata(MediaType.IMAGE)
    assert len(media_warnings(media_caplog)) == 3


def test_media_module_logger_and_signatures():
    assert isinstance(media_utils._logger, logging.Logger)
    assert media_utils._logger.name == MEDIA_LOGGER
    media = inspect.signature(get_media_metadata).parameters
    assert list(media) == ["chunk", "media_type"]
    assert media["media_type"].default is None
    assert list(inspect.signature(get_image_metadata).parameters) == ["chunk"]


@pytest.mark.parametrize(
    ("fn", "names"),
    [(format_sql_query, ["query"]), (validate_query, ["query", "dialect"]), (flatten_str_dict, ["data"])],
    ids=["format_sql_query", "validate_query", "flatten_str_dict"],
)
def test_utility_signatures(fn, names):
    params = list(inspect.signature(fn).parameters.values())
    assert [p.name for p in params] == names
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
