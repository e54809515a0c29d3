# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Dictionary helpers."""


def flatten_str_dict(data: dict[str, str | list[str]]) -> list[str]:
    """The string values and the items of all-string list values, in order.

    Args:
        data: Its values are read in order, its keys never. A list counts only when every item is a
            string; any other value (a number, None, a tuple, a mapping, a mixed list) is skipped
            silently.

    Returns:
        A new list; duplicates kept, `data` unchanged.
    """
