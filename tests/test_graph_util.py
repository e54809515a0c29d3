"""Cypher tidying: the rules, quoted text left as written, the refusal of non-text and of more than one statement."""

from __future__ import annotations

import logging
import random
import re

import pytest

from cypher_reference import SeveralStatements
from cypher_reference import clean_cypher_query as reference
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever.graph_retriever import util
from vexo_retrieval.retriever.graph_retriever.util import clean_cypher_query

FENCED = "```cypher\nmatch (m:Movie)\nreturn count(distinct m.title) as total\n```"


@pytest.mark.parametrize(
    "query, expected",
    [
        (FENCED, "MATCH (m:Movie) RETURN COUNT(DISTINCT m.title) AS total"),
        ('MATCH (p {  name :  "Alice"  }) RETURN p', 'MATCH (p {name: "Alice"}) RETURN p'),
        ("cypher MATCH (n) RETURN n", "MATCH (n) RETURN n"),
        ("CYPHER MATCH (n) RETURN n", "MATCH (n) RETURN n"),
        ("CyPhEr\nmatch (n) return n", "MATCH (n) RETURN n"),
        ("  cypher MATCH (n)", "cypher MATCH (n)"),
        ("cypherdata MATCH (n)", "data MATCH (n)"),
        ("match (n) return n.count, n.matches, n.class, n.returned",
         "MATCH (n) RETURN n.count, n.matches, n.class, n.returned"),
        ('MATCH (n {a:"x", b:"y" }) RETURN n', 'MATCH (n {a: "x", b:"y"}) RETURN n'),
        ("MATCH (n {a: 'x' }) RETURN n", "MATCH (n {a: 'x' }) RETURN n"),
        ("", ""),
        (" \t\n\u00a0\u2028\u3000 ", ""),
        ("MATCH\u3000(n)\u00a0RETURN\r\n\x1cn", "MATCH (n) RETURN n"),
        # The host's case folding: a long s is an s, a dotless i an i.
        ("return n a\u017f x, d\u0131\u017ftinct", "RETURN n AS x, DISTINCT"),
        ("\u00e9match count\u00b2 as\u0663 return", "\u00e9match count\u00b2 as\u0663 RETURN"),
    ],
)
def test_rules(query, expected):
    assert clean_cypher_query(query) == expected


@pytest.mark.parametrize(
    "query, expected",
    [
        # Quoted values keep their words and spacing, whatever they hold.
        ("MATCH (m {title: 'return of  the\nking'}) RETURN m", "MATCH (m {title: 'return of  the\nking'}) RETURN m"),
        ('match (m) where m.title = "Match  Point" return m', 'MATCH (m) where m.title = "Match  Point" RETURN m'),
        ("MATCH (n) WHERE n.x = 'it\\'s `odd`' RETURN n", "MATCH (n) WHERE n.x = 'it\\'s `odd`' RETURN n"),
        # Back-quoted identifiers keep their quotes, so names with blanks still run.
        ("MATCH (p:`Movie Star`) RETURN p.`as`", "MATCH (p:`Movie Star`) RETURN p.`as`"),
        ("```\nMATCH (n:`odd``name`) RETURN n\n```", "MATCH (n:`odd``name`) RETURN n"),
        # Inline-code marks and stray back-ticks still go.
        ("`MATCH (n) RETURN n`", "MATCH (n) RETURN n"),
        ("match (n) return n.`x", "MATCH (n) RETURN n.x"),
        # A map value's quotes are found as quotes, not inside another string.
        ('MATCH (n {name: "a}b"  }) RETURN n', 'MATCH (n {name: "a}b"}) RETURN n'),
        ("MATCH (n {name: \"x\", note: 'say \"hi\" }' }) RETURN n",
         "MATCH (n {name: \"x\", note: 'say \"hi\" }' }) RETURN n"),
        # A quote that never closes is an ordinary character.
        ("return 'a\\'", "RETURN 'a\\'"),
        ("MATCH (n) WHERE n.x = \"it's RETURN n", "MATCH (n) WHERE n.x = \"it's RETURN n"),
    ],
)
def test_quoted_text_and_identifiers_stay_as_written(query, expected):
    assert clean_cypher_query(query) == expected


@pytest.mark.parametrize(
    "query, expected",
    [
        # Property keys, labels, relationship types, map keys and parameters
        # are case-sensitive: named like a keyword, they keep their case.
        ("match (m:Match)-[:return]->(x) return m.as, x.count as count",
         "MATCH (m:Match)-[:return]->(x) RETURN m.as, x.count AS count"),
        ("match (n {count: 3, as : 'a'}) where n.distinct = $match return n {.count}",
         "MATCH (n {count: 3, as : 'a'}) where n.distinct = $match RETURN n {.count}"),
        ("match (n: Match) return n. count, {total: count(n)}",
         "MATCH (n: Match) RETURN n. count, {total: count(n)}"),
        # So are the labels and relationship types of a type expression.
        ("match (a)-[:KNOWS|return | Match]->(b:Person&Match|!count) return b",
         "MATCH (a)-[:KNOWS|return | Match]->(b:Person&Match|!count) RETURN b"),
        # The "|" of a list comprehension is followed by an expression.
        ("with 1 as match return [x in [1] | match], [(a)-->(b) | count(b)]",
         "with 1 AS MATCH RETURN [x in [1] | MATCH], [(a)-->(b) | COUNT(b)]"),
        # count is a keyword as a call only, elsewhere a variable.
        ("match (count:Person) with count(*) as n return distinct count",
         "MATCH (count:Person) with COUNT(*) AS n RETURN DISTINCT count"),
        # Comments go: a line comment would swallow the rest once its line
        # break is gone, and a quote inside one opens no string.
        ("MATCH (n) // don't\nreturn n", "MATCH (n) RETURN n"),
        ("MATCH (n) // people\r\nWHERE n.x = 'a  b' return n", "MATCH (n) WHERE n.x = 'a  b' RETURN n"),
        ("MATCH (n)/* it's */WHERE n.x = 'a  b' /* \"x */ return n",
         "MATCH (n) WHERE n.x = 'a  b' RETURN n"),
        ("```cypher\n// all people\nmatch (n) return n\n```", "MATCH (n) RETURN n"),
        # Comment marks inside literals are text; a block that never closes is text.
        ("MATCH (n {url: 'http://x  y'}) RETURN n.`a//b`", "MATCH (n {url: 'http://x  y'}) RETURN n.`a//b`"),
        ("match (n) /* open return n", "MATCH (n) /* open RETURN n"),
    ],
)
def test_names_and_comments_keep_the_statements_meaning(query, expected):
    assert clean_cypher_query(query) == expected


def _random_statement(rng: random.Random) -> str:
    pieces = ["match", "MATCH", "return", "as", "count", "distinct", "Cypher", "cypher", "a\u017f", "n", "x_1",
              " ", "  ", "\n", "\t", "\u00a0", "\u3000", "{", "}", ":", '"', "'", "`", "```", "\\", "(", ")", ".",
              ",", "|", "&", "!", "\u00e9", "\u0663", "\U0001d400", "val ue", "/", "*", "//", "/*", "*/", "$", "\r"]
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 30)))


def test_agrees_with_the_plain_python_rules_on_random_text():
    rng = random.Random(15)
    for _ in range(5000):
        text = _random_statement(rng)
        assert clean_cypher_query(text) == reference(text), text


def test_agrees_with_the_plain_python_rules_on_letters_that_fold_and_on_every_width():
    # Letters that case-insensitive matching joins to a keyword's (long s, dotted and dotless i, Kelvin
    # sign), astral letters with a case pair, combining marks, lone surrogates and more white space.
    rng = random.Random(16)
    pieces = ["match", "return", "as", "count", "distinct", "cypher", "Cypher", "a\u017f", "d\u0131stinct",
              "D\u0130STINCT", "ret\u00fcrn", "\u017f", "\u0131", "\u0130", "\u212a", "\U00010400", "\U00010428",
              "\u00df", "\u1e9e", "e\u0301", "\u0301", "\ud83d", "\ude00", "\u200b", "\ufeff", "\u180e", "\u2028",
              "\x1c", "\x85", " ", "\n", "\u3000", "{", "}", ":", '"', "'", "`", "(", ")", ".", ",", "|", "$", "//", "/*", "*/"]
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 25)))
        assert clean_cypher_query(text) == reference(text), text


SEVERAL_STATEMENTS = (
    "The Cypher query holds a ';' before its end, where a graph store could start a second statement. Write a "
    "single statement, with no ';' inside it (quoted text included), and retry."
)


@pytest.mark.parametrize(
    "query",
    [
        "MATCH (n) RETURN n; MATCH (n) DETACH DELETE n",
        "```cypher\nmatch (n) return n;\nmatch (n) detach delete n;\n```",
        "MATCH (n) RETURN n;;",
        "; MATCH (n) RETURN n",
        # Quoted text too: engines differ on where a quote ends.
        "MATCH (n) WHERE n.name = 'a;b' RETURN n",
        "MATCH (n) WHERE n.name = 'it\\'; MATCH (n) DETACH DELETE n; //' RETURN n",
        'MATCH (n {name: "x;"}) RETURN n',
        "MATCH (n:`odd;name`) RETURN n",
        # A block comment that never closes is text, and stays.
        "MATCH (n) RETURN n /* open; MATCH (n) DETACH DELETE n",
    ],
)
def test_more_than_one_statement_is_logged_and_refused(caplog, query):
    with caplog.at_level(logging.ERROR, logger="vexo_retrieval.retriever.graph_retriever.util"):
        with pytest.raises(RetrievalValueError) as raised:
            clean_cypher_query(query)
    assert str(raised.value) == SEVERAL_STATEMENTS and raised.value.__cause__ is None
    (record,) = caplog.records
    assert record.levelno == logging.ERROR and record.name == "vexo_retrieval.retriever.graph_retriever.util"
    assert record.getMessage() == f"Invalid Cypher input query: {query}\nError: {SEVERAL_STATEMENTS}"


@pytest.mark.parametrize(
    "query, expected",
    [
        # One trailing ";" ends the one statement, and is kept.
        ("MATCH (n) RETURN n;", "MATCH (n) RETURN n;"),
        ("```cypher\nmatch (n)\nreturn n ;\n```\n", "MATCH (n) RETURN n ;"),
        (";", ";"),
        # Comments go before the check: what reaches the store holds no ";".
        ("MATCH (n) // one; two\nRETURN n", "MATCH (n) RETURN n"),
        ("MATCH (n) /* a; b */ RETURN n;", "MATCH (n) RETURN n;"),
    ],
)
def test_one_statement_with_a_trailing_separator_passes(caplog, query, expected):
    with caplog.at_level(logging.ERROR):
        assert clean_cypher_query(query) == expected
    assert caplog.records == []


def _outcome(clean, text):
    try:
        return clean(text)
    except (RetrievalValueError, SeveralStatements):
        return "refused"


def test_statement_separators_agree_with_the_plain_python_rules_on_random_text():
    rng = random.Random(17)
    logging.disable(logging.ERROR)
    try:
        for _ in range(3000):
            # A ";" inside or after a statement, in quotes, comments, back-ticks or none.
            text = "".join(_random_statement(rng) if rng.random() < 0.6 else rng.choice([";", " ; ", "\n;", ";;"])
                           for _ in range(rng.randrange(1, 4)))
            assert _outcome(clean_cypher_query, text) == _outcome(reference, text), text
    finally:
        logging.disable(logging.NOTSET)


def test_never_changes_its_argument_and_accepts_str_subclasses():
    class Text(str):
        pass

    query = Text("match (n)\nreturn n")
    result = clean_cypher_query(query)
    assert result == "MATCH (n) RETURN n" and type(result) is str and query == "match (n)\nreturn n"
    assert clean_cypher_query(query="as") == "AS"


@pytest.mark.parametrize(
    "value, error_text",
    [
        (None, "expected string or bytes-like object, got 'NoneType'"),
        (42, "expected string or bytes-like object, got 'int'"),
        (b"MATCH (n)", "cannot use a string pattern on a bytes-like object"),
        (["MATCH"], "expected string or bytes-like object, got 'list'"),
    ],
)
def test_non_text_is_logged_and_refused(caplog, value, error_text):
    with caplog.at_level(logging.ERROR, logger="vexo_retrieval.retriever.graph_retriever.util"):
        with pytest.raises(RetrievalTypeError) as raised:
            clean_cypher_query(value)
    assert str(raised.value) == "The Cypher query is invalid. Fix the query syntax and retry."
    assert type(raised.value.__cause__) is TypeError and str(raised.value.__cause__) == error_text
    (record,) = caplog.records
    assert record.levelno == logging.ERROR and record.name == "vexo_retrieval.retriever.graph_retriever.util"
    assert record.getMessage() == f"Invalid Cypher input query: {value}\nError: {error_text}"


def test_refusal_is_logged_on_the_module_logger_of_the_moment(monkeypatch):
    # A host that swaps the module's logger (to capture or silence it) gets the line.
    calls = []

    class Recorder:
        def error(self, *args):
            calls.append(args)

    monkeypatch.setattr(util, "logger", Recorder())
    with pytest.raises(RetrievalTypeError):
        clean_cypher_query(None)
    assert [(args[0] % args[1:]) for args in calls] == [
        "Invalid Cypher input query: None\nError: expected string or bytes-like object, got 'NoneType'"
    ]


def test_module_surface():
    assert util.__doc__ == "Defines the utility methods for graph retrieval."
    assert util.REMOVE_BACKTICKS_PATTERN.pattern == "`"
    assert util.NORMALIZE_WHITESPACE_PATTERN.pattern == r"\s+"
    assert util.REMOVE_CYPHER_PREFIX_PATTERN.flags & re.IGNORECASE
    assert util.CYPHER_KEYWORDS_PATTERN.pattern == r"\b(match|return|count|distinct|as)\b"
    assert util.FIX_FORMATTING_PATTERN.pattern == r'(\{)\s*(\w+)\s*:\s*"(.*?)"\s*(\})'
    assert util.logger is logging.getLogger("vexo_retrieval.retriever.graph_retriever.util")
    import typing

    assert typing.get_type_hints(clean_cypher_query) == {"query": str, "return": str}
