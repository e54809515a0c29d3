"""Errors raised by invokers when a model provider fails.

Every provider error takes the keyword arguments ``message``, ``class_name``
(the component that called the provider), ``debug_info`` (a mapping of what was
extracted from the failure) and ``error`` (the raw error of the client library).
"""

from __future__ import annotations

from typing import Any

from vexo_core.exceptions import BaseError

__all__ = [
    "BaseInvokerError",
    "InvokerRuntimeError",
    "InvokerTimeoutError",
    "ModelNotFoundError",
    "ProviderAuthError",
    "ProviderConflictError",
    "ProviderInternalError",
    "ProviderInvalidArgsError",
    "ProviderOverloadedError",
    "ProviderRateLimitError",
]


class BaseInvokerError(BaseError, abstract=True):
    """Base of every provider error."""

    def __init__(
        self,
        message: str | None = None,
        *,
        class_name: str | None = None,
        debug_info: dict[str, Any] | None = None,
        error: BaseException | None = None,
    ) -> None:
        super().__init__(message)
        self.class_name = class_name
        # Provider detail is free-form, so it is kept as a plain mapping.
        self.debug_info = dict(debug_info) if debug_info else {}  # type: ignore[assignment]
        self.error = error

    def __reduce__(self) -> tuple[Any, ...]:
        return (
            _rebuild_invoker_error,
            (type(self), self.message, self.class_name, self.debug_info, self.error),
        )


def _rebuild_invoker_error(
    cls: type[BaseInvokerError],
    message: str,
    class_name: str | None,
    debug_info: dict[str, Any],
    error: BaseException | None,
) -> BaseInvokerError:
    return cls(message=message, class_name=class_name, debug_info=debug_info, error=error)


class InvokerRuntimeError(BaseInvokerError):
    code = "VEXO-INV-RUNTIME"
    default_message = "The model provider failed to process the request. Try again later."


class InvokerTimeoutError(BaseInvokerError):
    code = "VEXO-INV-TIMEOUT"
    default_message = "The model provider did not answer in time. Try again later."


class ProviderInvalidArgsError(BaseInvokerError):
    code = "VEXO-INV-INVALID-ARGS"
    default_message = "The model provider rejected the request arguments. Check the request and retry."


class ProviderAuthError(BaseInvokerError):
    code = "VEXO-INV-AUTH"
    default_message = "The model provider refused the credentials. Check the credentials and retry."


class ModelNotFoundError(BaseInvokerError):
    code = "VEXO-INV-MODEL-NOT-FOUND"
    default_message = "The model provider does not know the requested model. Check the model name and retry."


class ProviderConflictError(BaseInvokerError):
    code = "VEXO-INV-CONFLICT"
    default_message = "The model provider reported a conflicting request. Check the request and retry."


class ProviderRateLimitError(BaseInvokerError):
    code = "VEXO-INV-RATE-LIMIT"
    default_message = "The model provider's rate limit was reached. Wait and retry."


class ProviderInternalError(BaseInvokerError):
    code = "VEXO-INV-INTERNAL"
    default_message = "The model provider had an internal error. Try again later."


class ProviderOverloadedError(BaseInvokerError):
    code = "VEXO-INV-OVERLOADED"
    default_message = "The model provider is overloaded. Try again later."
