# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Legacy error classes of the Jina reranker. Every error raised for a failed Jina response is also a `vexo_inference.exceptions.BaseInvokerError`; catch that family instead."""

from warnings import deprecated


@deprecated('JinaAPIError is deprecated; catch vexo_inference.exceptions.BaseInvokerError instead.')
class JinaAPIError(RuntimeError):
    """Base of the legacy Jina errors (deprecated).

    Catch `vexo_inference.exceptions.BaseInvokerError` instead: every error raised for a non-successful Jina response is also one.
    """


@deprecated(
    'JinaServerError is deprecated; catch ProviderInternalError or ProviderOverloadedError of vexo_inference.exceptions instead.'
)
class JinaServerError(JinaAPIError):
    """A 5xx response of the Jina service, retryable (deprecated).

    Catch `ProviderInternalError` or `ProviderOverloadedError` of `vexo_inference.exceptions` instead.
    """


@deprecated(
    'JinaClientError is deprecated; catch ProviderInvalidArgsError, ProviderAuthError, ModelNotFoundError or ProviderRateLimitError of vexo_inference.exceptions instead.'
)
class JinaClientError(JinaAPIError):
    """Any other non-successful response of the Jina service, mainly 4xx, not retryable (deprecated).

    Catch `ProviderInvalidArgsError`, `ProviderAuthError`, `ModelNotFoundError` or `ProviderRateLimitError` of `vexo_inference.exceptions` instead.
    """
