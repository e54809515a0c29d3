"""Plain-Python statement of the PII masking and restoration rules, for differential tests.

Masking is one regular-expression substitution per entity of the map, longest
entity first (equal lengths keep the map's order), each on the text the one
before left, with the token inserted literally. Where the library deliberately
differs from the letter of the rules, this module states the library's
behaviour: an occurrence is replaced wherever it stands alone, through the
word-boundary form or the look-around form, in one pass (so a stand-alone
occurrence is masked even when another occurrence matched the word-boundary
form).
"""

from __future__ import annotations

import re


def mask(query: str, pii_map: dict[str, str]) -> str:
    text = query
    for entity, token in sorted(pii_map.items(), key=lambda kv: len(kv[0]), reverse=True):
        e = re.escape(entity)
        text = re.sub(rf"\b{e}\b|(?<!\w){e}(?!\w)", lambda _match, token=token: token, text)
    return text


def restore(content: str, chunk_map: dict[str, str]) -> str:
    for token, entity in chunk_map.items():
        content = content.replace(token, entity)
    return content
