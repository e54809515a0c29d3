# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Default JSON Schema rules for retrieval parameters."""

from typing import Final as Final

FILTER_SCHEMA: Final[dict]
SORT_SCHEMA: Final[dict]
DEFAULT_RETRIEVAL_SCHEMA: Final[dict]
