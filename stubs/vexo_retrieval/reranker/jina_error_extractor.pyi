# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Translation of the Jina rerank service's failed responses into provider errors that are also legacy Jina errors."""

import aiohttp
from http import HTTPStatus
from typing import Any, ClassVar
from vexo_inference.exceptions.exceptions import BaseInvokerError, InvokerRuntimeError
from vexo_inference.exceptions.extractor_strategy.extractor_strategy import ErrorFactory
from vexo_inference.exceptions.extractor_strategy.jina_strategy import (
    HTTP_SERVER_ERROR_MAX,
    HTTP_SERVER_ERROR_MIN,
    JinaExtractionStrategy,
)
from vexo_retrieval.reranker._legacy_jina_errors import JinaAPIError, JinaClientError, JinaServerError

_COMPAT_ERRORS: dict[tuple[type[JinaAPIError], ErrorFactory], ErrorFactory]

def _get_compat_error(legacy_error: type[JinaAPIError], error_factory: ErrorFactory) -> ErrorFactory:
    """The provider error class combined with a legacy Jina class, made once per pair.

    Args:
        legacy_error: JinaServerError or JinaClientError.
        error_factory: The provider error class.

    Returns:
        The same class object every time for the same pair.
    """

def _reduce_compat_error(error: BaseInvokerError) -> tuple[Any, ...]:
    """How copy and pickle make a combined error again, registered for each combined class.

    Args:
        error: An instance of a combined class.

    Returns:
        _rebuild_compat_error and its arguments.
    """

def _rebuild_compat_error(
    legacy_error: type[JinaAPIError],
    error_factory: ErrorFactory,
    message: str,
    class_name: str | None,
    debug_info: dict[str, Any],
    error: BaseException | None,
) -> BaseInvokerError:
    """A combined error made again from the pair of its classes and its fields.

    Args:
        legacy_error: JinaServerError or JinaClientError.
        error_factory: The provider error class.
        message: The error's message.
        class_name: The class reported as having raised the error.
        debug_info: The error's details.
        error: The raw error it was made from.

    Returns:
        An instance of the pair's combined class.
    """


class JinaCompatExtractionStrategy(JinaExtractionStrategy):
    """Jina extraction whose errors are also the legacy Jina error of their status."""
    default_error_factory: ClassVar[ErrorFactory]
    def _build_error(
        self,
        error_factory: ErrorFactory,
        error: Exception,
        class_name: str,
        debug_info: dict[str, Any],
    ) -> BaseInvokerError:
        """Build the combined provider and legacy error for a failed response.

        Args:
            error_factory: The provider error class.
            error: The HTTP client's response error, handed to the new error as its `error`.
            class_name: The class reported as having raised the error.
            debug_info: What the strategy extracted; copied, with the status and the response body added.
        """


class JinaErrorTranslator:
    """Turns a failed Jina response into its typed error; any other error is returned as is."""
    _strategy: JinaCompatExtractionStrategy
    _class_name: str
    def __init__(self, class_name: str = 'JinaReranker') -> None:
        """A translator with its own extraction strategy.

        Args:
            class_name: The class named in every translated error as having raised it. Defaults to
                "JinaReranker".
        """
    def __call__(self, error: Exception) -> Exception:
        """The typed error for a response error other than 200, otherwise the error itself.

        Args:
            error: The error of a failed attempt.

        Returns:
            For an HTTP response error whose status is not 200, a provider error that is also
            JinaServerError (5xx) or JinaClientError (any other status); otherwise `error` itself.
        """
