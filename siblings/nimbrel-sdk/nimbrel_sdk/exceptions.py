"""Errors of the web-search client."""

from __future__ import annotations

__all__ = ["NimbrelAPIError", "NimbrelAuthenticationError", "NimbrelError", "NimbrelNotConfiguredError"]


class NimbrelError(Exception):
    """Base of the client's errors."""


class NimbrelAuthenticationError(NimbrelError):
    """The service refused the token, or an operation ran before authentication."""


class NimbrelAPIError(NimbrelError):
    """The service answered with an error."""

    def __init__(self, message: str, status: int | None = None) -> None:
        super().__init__(message)
        self.status = status


class NimbrelNotConfiguredError(NimbrelError, NotImplementedError):
    """No service is reachable at the client's base URL."""
