"""Turning a failed provider response into a typed provider error."""

from __future__ import annotations

from typing import Any, ClassVar, TypeAlias

from vexo_inference.exceptions.exceptions import BaseInvokerError, InvokerRuntimeError

__all__ = ["ErrorFactory", "BaseExtractionStrategy", "HTTPStatusExtractionStrategy"]

ErrorFactory: TypeAlias = type[BaseInvokerError]
"""A provider error class, called with ``message``, ``class_name``, ``debug_info`` and ``error``."""


class BaseExtractionStrategy:
    """Selects the provider error class for a raw error and builds it."""

    default_error_factory: ClassVar[ErrorFactory] = InvokerRuntimeError

    def parse(self, error: BaseException, class_name: str) -> BaseInvokerError:
        raise NotImplementedError

    def _build_error(
        self,
        error_factory: ErrorFactory,
        error: BaseException,
        class_name: str,
        debug_info: dict[str, Any],
    ) -> BaseInvokerError:
        return error_factory(
            message=str(error) or error_factory.default_message,
            class_name=class_name,
            debug_info=debug_info,
            error=error,
        )


class HTTPStatusExtractionStrategy(BaseExtractionStrategy):
    """Selects the error class from the HTTP status of the failed response."""

    status_code_mapping: ClassVar[dict[int, ErrorFactory]] = {}

    def _extract_status_code(self, error: BaseException) -> int | None:
        for attribute in ("status", "status_code"):
            value = getattr(error, attribute, None)
            if isinstance(value, bool):
                continue
            if isinstance(value, int):
                return int(value)
        response = getattr(error, "response", None)
        value = getattr(response, "status", None) if response is not None else None
        if isinstance(value, int) and not isinstance(value, bool):
            return int(value)
        return None

    def parse(self, error: BaseException, class_name: str) -> BaseInvokerError:
        status = self._extract_status_code(error)
        factory = self.status_code_mapping.get(status, self.default_error_factory) if status is not None else (
            self.default_error_factory
        )
        debug_info: dict[str, Any] = {
            "status_code": status,
            "error_type": type(error).__name__,
            "original_message": str(error),
        }
        return self._build_error(factory, error, class_name, debug_info)
