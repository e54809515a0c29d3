# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Merger functions that combine one field's values across a group of chunks."""

from typing import Any, Callable


def concatenate(delimiter: str = '-') -> Callable[[list[Any]], str]:
    """A merger that joins the string forms of the values with `delimiter`."""

def pick_first(values: list[Any]) -> Any:
    """The first value, or None for an empty list."""

def pick_last(values: list[Any]) -> Any:
    """The last value, or None for an empty list."""

def merge_overlapping_strings(
    delimiter: str = ...,
    min_overlap: int = 1,
    max_window: int = 200,
) -> Callable[[list[str]], str]:
    """A merger that joins strings with their shared leading lines and their overlaps kept once."""

def _get_common_prefix(strings: list[str]) -> str:
    """The whole lines, line ends kept, that every string starts with."""

def _find_overlap(first_string: str, second_string: str, min_overlap: int = 1, max_window: int = 200) -> str:
    """The longest end of the first string that starts the second, within the windows."""
