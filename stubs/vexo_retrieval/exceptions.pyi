# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Coded errors raised by the retrieval components."""

from typing import ClassVar
from vexo_core.exceptions import BaseError


class BaseRetrievalError(BaseError):
    """Base of every error raised by the retrieval components."""


class RetrievalNotImplementedError(BaseRetrievalError, NotImplementedError):
    """Raised when a retrieval component does not offer the requested operation."""
    code: ClassVar[str]
    default_message: ClassVar[str]


class RetrievalRuntimeError(BaseRetrievalError, RuntimeError):
    """Raised when a retrieval component fails to run."""
    code: ClassVar[str]
    default_message: ClassVar[str]


class RetrievalTypeError(BaseRetrievalError, TypeError):
    """Raised when a retrieval component receives a value of the wrong type."""
    code: ClassVar[str]
    default_message: ClassVar[str]


class RetrievalValueError(BaseRetrievalError, ValueError):
    """Raised when a retrieval input or configuration is invalid."""
    code: ClassVar[str]
    default_message: ClassVar[str]
