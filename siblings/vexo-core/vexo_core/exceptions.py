"""Base error of the vexo family.

Every library of the family derives its coded errors from :class:`BaseError`.
A family base that is never raised itself is declared with the class keyword
``abstract=True``; concrete errors set the class attributes ``code`` and
``default_message``.
"""

from __future__ import annotations

import weakref
from typing import Any

from pydantic import BaseModel, ConfigDict

__all__ = ["BaseError", "DebugInfo", "FALLBACK_MESSAGE"]

# Message of an error whose class defines no default message (a family base built directly).
FALLBACK_MESSAGE = "An unexpected error occurred."


class DebugInfo(BaseModel):
    """Structured detail attached to an error: who raised it and what was caught."""

    model_config = ConfigDict(extra="allow")

    class_name: str | None = None
    error_type: str | None = None
    original_message: str | None = None


_ABSTRACT_CLASSES: "weakref.WeakSet[type]" = weakref.WeakSet()


class BaseError(Exception):
    """Base of the family's coded errors.

    ``BaseError()`` takes its message from the class's ``default_message``;
    ``BaseError("text")`` uses the given text. ``debug_info`` is keyword-only.
    """

    def __init_subclass__(cls, abstract: bool = False, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        # Kept outside the class namespaces, which hold only what each class declares itself.
        if abstract:
            _ABSTRACT_CLASSES.add(cls)

    def __init__(self, message: Any = None, *, debug_info: DebugInfo | dict[str, Any] | None = None) -> None:
        if message is None:
            message = getattr(type(self), "default_message", FALLBACK_MESSAGE)
        elif not isinstance(message, str):
            message = str(message)
        if isinstance(debug_info, dict):
            debug_info = DebugInfo(**debug_info)
        elif debug_info is not None and not isinstance(debug_info, DebugInfo):
            raise TypeError(f"debug_info must be a DebugInfo, a dict or None, got {type(debug_info).__name__}.")
        super().__init__(message)
        self.message: str = message
        self.debug_info: DebugInfo | None = debug_info

    @classmethod
    def is_abstract(cls) -> bool:
        """Whether the class was declared as an abstract family base."""
        return cls in _ABSTRACT_CLASSES

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        code = getattr(type(self), "code", None)
        prefix = f"{code}: " if code else ""
        return f"{type(self).__name__}({prefix}{self.message!r})"

    def to_dict(self) -> dict[str, Any]:
        """A plain mapping of the error, for logs and responses."""
        return {
            "error": type(self).__name__,
            "code": getattr(type(self), "code", None),
            "message": self.message,
            "debug_info": self.debug_info.model_dump() if self.debug_info is not None else None,
        }
