"""The Cypher tidying rules in plain Python, on the host's regular expressions.

Quoted strings and back-quoted identifiers are set aside behind placeholders
and comments become a blank, the five substitutions run on what is left (a
keyword that names a property key, label, relationship type, map key or
parameter keeps its case, and count is one only as a call), and the literals are put back. Texts holding the
placeholder characters U+0000 to U+0002 are not supported. A tidied text holding a ";" anywhere but at its very
end, quoted text included, is refused with SeveralStatements.
"""

from __future__ import annotations

import re

_COMMENT = r"//[^\n\r]*|/\*.*?\*/"
# Whitespace, back-ticks and comments before the statement: a back-tick there
# opens inline code, not an identifier.
_LEADING = re.compile(rf"(?:[\s`]|{_COMMENT})*", re.S)
_TOKENS = re.compile(
    r"""'(?:[^'\\]|\\.)*+'|"(?:[^"\\]|\\.)*+"|`{2,}|`(?:[^`]|``)*+`|`|""" + _COMMENT, re.S
)
_WHITESPACE = re.compile(r"\s+")
_PREFIX = re.compile(r"^cypher", re.I)
_KEYWORDS = re.compile(r"\b(match|return|count|distinct|as)\b", re.I)
_MAP = re.compile(r'(\{)\s*(\w+)\s*:\s*"(.*?)"\s*(\})')
_PLACEHOLDER = re.compile("\x00(\\d+)\x00|\x01(\\d+)\x01|\x02(\\d+)\x02")

# The rules as stated for text without literals: every back-tick goes.
_BACKTICKS = re.compile("`")


class SeveralStatements(ValueError):
    """A ";" stands before the end of the tidied text."""


def clean_cypher_query(query: str) -> str:
    tidied = _tidy(query)
    if ";" in tidied[:-1]:
        raise SeveralStatements(tidied)
    return tidied


def _tidy(query: str) -> str:
    lead = _LEADING.match(query).group()
    literals: list[str] = []

    def set_aside(m: re.Match) -> str:
        token = m.group()
        if token[0] == "/":
            return " "
        if token[0] == "`" and (len(token) == 1 or token[1] == "`"):
            return ""  # a fence, a mark or an identifier that never closes
        literals.append(token[1:-1])
        i = len(literals) - 1
        if token[0] == '"':
            return f'"\x00{i}\x00"'
        if token[0] == "'":
            return f"'\x01{i}\x01'"
        return f"`\x02{i}\x02`"

    text = re.sub(_COMMENT, " ", lead, flags=re.S).replace("`", "") + _TOKENS.sub(set_aside, query[len(lead):])
    text = _WHITESPACE.sub(" ", text)
    text = _PREFIX.sub("", text, count=1)
    text = _KEYWORDS.sub(lambda m: m.group() if _names_something(text, m) else m.group().upper(), text)
    text = _MAP.sub(r'\1\2: "\3"\4', text)
    text = text.strip()
    return _PLACEHOLDER.sub(lambda m: literals[int(m.group(m.lastindex))], text)


def _names_something(text: str, m: re.Match) -> bool:
    """Whether the keyword at `m` is a property key, label, type (also in a
    type expression, after &, ! or a | that follows a label or type), map key,
    parameter or, for count when no call follows, a variable."""
    i, j = m.start(), m.end()
    if i and text[i - 1] == " ":
        i -= 1
    if j < len(text) and text[j] == " ":
        j += 1
    before, after = text[i - 1:i], text[j:j + 1]
    if before == "|" and _label_before(text, i - 1):
        return True
    if before and before in ".:$&!" or before and before in "{," and after == ":":
        return True
    return m.group().lower() == "count" and not (after and after in "({")


def clean_cypher_query_unguarded(query: str) -> str:
    """The five substitutions on the whole text, literals included."""
    query = _BACKTICKS.sub("", query)
    query = _WHITESPACE.sub(" ", query)
    query = _PREFIX.sub("", query, count=1)
    query = _KEYWORDS.sub(lambda m: m.group().upper(), query)
    query = _MAP.sub(r'\1\2: "\3"\4', query)
    return query.strip()


def _label_before(text: str, k: int) -> bool:
    """Whether the name that ends just before text[k] (one blank between
    allowed) is a label or type: written after :, |, & or !."""
    head = text[:k].removesuffix(" ")
    if head.endswith("`"):
        return True
    name = re.search(r"\w+$", head)
    if not name:
        return False
    return head[:name.start()].removesuffix(" ")[-1:] in (":", "|", "&", "!")
