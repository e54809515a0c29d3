# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Defines the utility methods for graph retrieval."""

import logging
import re
from logging import Logger
from re import Pattern
from vexo_retrieval.exceptions import RetrievalTypeError

REMOVE_BACKTICKS_PATTERN: Pattern[str]
NORMALIZE_WHITESPACE_PATTERN: Pattern[str]
REMOVE_CYPHER_PREFIX_PATTERN: Pattern[str]
CYPHER_KEYWORDS_PATTERN: Pattern[str]
FIX_FORMATTING_PATTERN: Pattern[str]
logger: Logger

def clean_cypher_query(query: str) -> str:
    """Tidy a Cypher statement written by a language model into one line: code-fence marks and comments dropped, whitespace collapsed, a leading "cypher" tag dropped, five keywords upper-cased where they stand as keywords (not as property keys, labels, map keys, parameters or variables) and one-entry map literals spaced; quoted strings and back-quoted identifiers stay as written. A text that would reach the store as more than one statement is refused.

    Args:
        query: The Cypher text a language model wrote, code fence and all. Anything but a str is logged
            as an error and raises RetrievalTypeError, whose cause is the TypeError the text operations
            give. A text whose tidied form holds a ";" anywhere but at its very end, inside quotes too,
            is logged the same way and raises RetrievalValueError: a store that runs several statements
            per call would run what follows it.

    Returns:
        A new one-line string, one statement; a trailing ";" is kept; "" for an empty or blank text.
    """
