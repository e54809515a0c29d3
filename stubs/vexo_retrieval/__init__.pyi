# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Manages the retrieval of relevant information."""

from vexo_retrieval.exceptions import (
    BaseRetrievalError,
    RetrievalNotImplementedError,
    RetrievalRuntimeError,
    RetrievalTypeError,
    RetrievalValueError,
)

__all__ = [
    'BaseRetrievalError',
    'RetrievalNotImplementedError',
    'RetrievalRuntimeError',
    'RetrievalTypeError',
    'RetrievalValueError',
]
