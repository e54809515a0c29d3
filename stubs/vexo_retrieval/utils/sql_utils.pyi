# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Cleaning and syntax checks of SQL text."""

from sqlglot import parse_one as parse_one
from sqlglot.errors import ParseError as ParseError
from vexo_retrieval.exceptions import RetrievalValueError as RetrievalValueError


def format_sql_query(query: str) -> str:
    """Trim the text and remove a Markdown SQL code fence around it."""

def validate_query(query: str, dialect: str = ...) -> None:
    """Check that the SQL text parses in the dialect; raise RetrievalValueError when it does not."""
