"""Provider errors of the model library."""

from vexo_inference.exceptions.exceptions import (
    BaseInvokerError,
    InvokerRuntimeError,
    InvokerTimeoutError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderConflictError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)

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
