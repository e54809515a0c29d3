# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Dictionary helpers."""


def flatten_str_dict(data: dict[str, str | list[str]]) -> list[str]:
    """The string values and the items of all-string list values, in order."""
