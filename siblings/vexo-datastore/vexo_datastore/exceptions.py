"""Errors of the data-store library."""

from __future__ import annotations

from vexo_core.exceptions import BaseError

__all__ = [
    "BaseDatastoreError",
    "CapabilityNotRegisteredError",
    "DatastoreRuntimeError",
    "DatastoreTypeError",
    "DatastoreValueError",
]


class BaseDatastoreError(BaseError, abstract=True):
    """Base of the data-store errors."""


class DatastoreValueError(BaseDatastoreError, ValueError):
    code = "VEXO-DS-VALIDATION"
    default_message = "The data-store input is invalid. Check the provided values and retry."


class DatastoreTypeError(BaseDatastoreError, TypeError):
    code = "VEXO-DS-TYPE"
    default_message = "A value of an unexpected type was given to the data store. Check the argument types and retry."


class DatastoreRuntimeError(BaseDatastoreError, RuntimeError):
    code = "VEXO-DS-RUNTIME"
    default_message = "The data store failed to run the operation. Check the store and retry."


class CapabilityNotRegisteredError(BaseDatastoreError, AttributeError):
    """Raised when a capability handle is read on a store that did not register it.

    Being an ``AttributeError``, it makes ``hasattr(store, "vector")`` false.
    """

    code = "VEXO-DS-CAPABILITY"
    default_message = "The data store has not registered the requested capability. Use a store that supports it."
