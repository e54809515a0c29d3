"""The Cypher tidying rules in plain Python, on the host's regular expressions.

Quoted strings and back-quoted identifiers are set aside behind placeholders,
the five substitutions run on what is left, and the literals are put back.
Texts holding the placeholder characters U+0000 to U+0002 are not supported.
"""

from __future__ import annotations

import re

_LEADING = re.compile(r"[\s`]*")
_TOKENS = re.compile(r"""'(?:[^'\\]|\\.)*+'|"(?:[^"\\]|\\.)*+"|`{2,}|`(?:[^`]|``)*+`|`""", re.S)
_WHITESPACE = re.compile(r"\s+")
_PREFIX = re.compile(r"^cypher", re.I)
_KEYWORDS = re.compile(r"\b(match|return|count|distinct|as)\b", re.I)
_MAP = re.compile(r'(\{)\s*(\w+)\s*:\s*"(.*?)"\s*(\})')
_PLACEHOLDER = re.compile("\x00(\\d+)\x00|\x01(\\d+)\x01|\x02(\\d+)\x02")

# The rules as stated for text without literals: every back-tick goes.
_BACKTICKS = re.compile("`")


def clean_cypher_query(query: str) -> str:
    lead = _LEADING.match(query).group()
    literals: list[str] = []

    def set_aside(m: re.Match) -> str:
        token = m.group()
        if token[0] == "`" and (len(token) == 1 or token[1] == "`"):
            return ""  # a fence, a mark or an identifier that never closes
        literals.append(token[1:-1])
        i = len(literals) - 1
        if token[0] == '"':
            return f'"\x00{i}\x00"'
        if token[0] == "'":
            return f"'\x01{i}\x01'"
        return f"`\x02{i}\x02`"

    text = lead.replace("`", "") + _TOKENS.sub(set_aside, query[len(lead):])
    text = _WHITESPACE.sub(" ", text)
    text = _PREFIX.sub("", text, count=1)
    text = _KEYWORDS.sub(lambda m: m.group().upper(), text)
    text = _MAP.sub(r'\1\2: "\3"\4', text)
    text = text.strip()
    return _PLACEHOLDER.sub(lambda m: literals[int(m.group(m.lastindex))], text)


def clean_cypher_query_unguarded(query: str) -> str:
    """The five substitutions on the whole text, literals included."""
    query = _BACKTICKS.sub("", query)
    query = _WHITESPACE.sub(" ", query)
    query = _PREFIX.sub("", query, count=1)
    query = _KEYWORDS.sub(lambda m: m.group().upper(), query)
    query = _MAP.sub(r'\1\2: "\3"\4', query)
    return query.strip()
