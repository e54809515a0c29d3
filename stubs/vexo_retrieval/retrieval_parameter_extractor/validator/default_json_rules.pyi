# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Default JSON Schema rules for retrieval parameters."""

from typing import Any, Final

FILTER_SCHEMA: Final[dict[str, Any]]
SORT_SCHEMA: Final[dict[str, Any]]
DEFAULT_RETRIEVAL_SCHEMA: Final[dict[str, Any]]
