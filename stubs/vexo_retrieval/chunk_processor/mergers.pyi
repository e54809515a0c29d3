# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Merger functions that combine one field's values across a group of chunks."""

from typing import Any, Callable


def concatenate(delimiter: str = '-') -> Callable[[list[Any]], str]:
    """A merger that joins the string forms of the values with `delimiter`.

    Args:
        delimiter: Put between the string forms of neighbouring values; held as given, so one that is
            not a str fails only when the merger is called. Defaults to "-".

    Returns:
        A new merger function: the values' string forms, str(value) each, joined by `delimiter`; nothing
        is stripped or dropped, and an empty list gives "".
    """

def pick_first(values: list[Any]) -> Any:
    """The first value, or None for an empty list.

    Args:
        values: One field's values across a group of chunks, in group order; read, never changed.

    Returns:
        The first value as it is, None and other false values included.
    """

def pick_last(values: list[Any]) -> Any:
    """The last value, or None for an empty list.

    Args:
        values: One field's values across a group of chunks, in group order; read, never changed.

    Returns:
        The last value as it is, None and other false values included.
    """

def merge_overlapping_strings(
    delimiter: str = '\n',
    min_overlap: int = 1,
    max_window: int = 200,
) -> Callable[[list[str]], str]:
    """A merger that joins strings with their shared leading lines and their overlaps kept once.

    Args:
        delimiter: Joins the merged pieces, so it also stands where an overlap was cut; held as given.
            Defaults to a line feed.
        min_overlap: The shortest overlap, in characters (code points), that counts; 0 acts as 1. A
            negative value raises RetrievalValueError. Defaults to 1.
        max_window: How many characters at the end of the first string and at the start of the second
            are searched, which bounds the search whatever the lengths: a longer overlap is not found,
            and 0 finds none. A negative value raises RetrievalValueError. Defaults to 200.

    Returns:
        A new merger function over the values' string forms: the whole leading lines they all share
        once, in front; then each value with its overlap with the next value cut from its end (each pair
        compared before either is cut); every piece stripped of surrounding white space, empty pieces
        dropped, the rest joined by `delimiter`. An empty list gives "".
    """

def _get_common_prefix(strings: list[str]) -> str:
    """The whole lines, line ends kept, that every string starts with.

    Args:
        strings: The strings compared; anything but a str raises RetrievalTypeError.
    """

def _find_overlap(first_string: str, second_string: str, min_overlap: int = 1, max_window: int = 200) -> str:
    """The longest end of the first string that starts the second, within the windows.

    Args:
        first_string: The string whose end is searched.
        second_string: The string whose start is searched.
        min_overlap: The shortest overlap, in characters (code points), that counts; 0 acts as 1. A
            negative value raises RetrievalValueError. Defaults to 1.
        max_window: How many characters at the end of the first string and at the start of the second
            are searched, which bounds the search whatever the lengths: a longer overlap is not found,
            and 0 finds none. A negative value raises RetrievalValueError. Defaults to 200.
    """
