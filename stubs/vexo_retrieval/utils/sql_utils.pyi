# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Cleaning and syntax checks of SQL text."""

from sqlglot import parse_one
from sqlglot.errors import ParseError
from vexo_retrieval.exceptions import RetrievalValueError


def format_sql_query(query: str) -> str:
    """Trim the text and remove a Markdown SQL code fence around it.

    Args:
        query: SQL text as a language model wrote it. An opening fence counts only as written "```sql"
            in lower case; a closing "```" is removed whatever opened it.

    Returns:
        The text trimmed, without the fence, trimmed again.
    """

def validate_query(query: str, dialect: str = 'postgres') -> None:
    """Check that the SQL text parses in the dialect; raise RetrievalValueError when it does not.

    The parser's ParseError is the error's cause; any other error of the parser propagates unchanged.

    Args:
        query: The SQL text; only its syntax is checked, nothing runs.
        dialect: The SQL parser's dialect name, passed to it unchanged. Defaults to "postgres".
    """
