"""Component base class and the main-operation marker."""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Any, TypeVar

from vexo_core.utils.logger_manager import LoggerManager

__all__ = ["Component", "main", "is_main", "MAIN_MARKER"]

F = TypeVar("F", bound=Callable[..., Any])

MAIN_MARKER = "__vexo_main__"


class Component:
    """Base of the family's components.

    It is a plain class (no metaclass of its own), so it combines with ``ABC``
    and with other component bases. Its initialiser takes and ignores keyword
    arguments and does not chain to other bases: components initialise each
    base they need explicitly.

    ``_logger`` is always available: an instance that set none of its own gets
    the logger named after its concrete class.
    """

    def __init__(self, **kwargs: Any) -> None:
        pass

    @property
    def _logger(self) -> logging.Logger:
        own = getattr(self, "__dict__", {}).get("_logger")
        if own is not None:
            return own
        return LoggerManager().get_logger(type(self).__name__)

    @_logger.setter
    def _logger(self, value: logging.Logger) -> None:
        try:
            self.__dict__["_logger"] = value
        except AttributeError:
            raise AttributeError(f"{type(self).__name__} instances cannot hold their own logger.") from None

    @_logger.deleter
    def _logger(self) -> None:
        getattr(self, "__dict__", {}).pop("_logger", None)


def main(func: F) -> F:
    """Mark the main operation of a component; the function itself is returned unchanged."""
    target = getattr(func, "__func__", func)
    try:
        setattr(target, MAIN_MARKER, True)
    except (AttributeError, TypeError):
        # Built-in callables take no attributes; they stay usable, just unmarked.
        pass
    return func


def is_main(func: Any) -> bool:
    """Whether ``func`` (or the function behind a method) carries the ``main`` marker."""
    target = getattr(func, "__func__", func)
    return bool(getattr(target, MAIN_MARKER, False))
