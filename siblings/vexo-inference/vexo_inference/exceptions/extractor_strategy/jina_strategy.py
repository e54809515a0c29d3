"""Error extraction for the Jina AI rerank and embedding endpoints."""

from __future__ import annotations

from typing import ClassVar

from vexo_inference.exceptions.exceptions import (
    ModelNotFoundError,
    ProviderAuthError,
    ProviderConflictError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from vexo_inference.exceptions.extractor_strategy.extractor_strategy import (
    ErrorFactory,
    HTTPStatusExtractionStrategy,
)

__all__ = ["HTTP_SERVER_ERROR_MAX", "HTTP_SERVER_ERROR_MIN", "JinaExtractionStrategy"]

HTTP_SERVER_ERROR_MIN = 500
"""Lowest server-error status (included)."""

HTTP_SERVER_ERROR_MAX = 600
"""Bound of the server-error statuses (excluded)."""


class JinaExtractionStrategy(HTTPStatusExtractionStrategy):
    """Maps the service's HTTP statuses to provider errors; unknown statuses use the default factory."""

    status_code_mapping: ClassVar[dict[int, ErrorFactory]] = {
        400: ProviderInvalidArgsError,
        401: ProviderAuthError,
        403: ProviderAuthError,
        404: ModelNotFoundError,
        409: ProviderConflictError,
        422: ProviderInvalidArgsError,
        429: ProviderRateLimitError,
        500: ProviderInternalError,
        502: ProviderOverloadedError,
        503: ProviderOverloadedError,
        504: ProviderOverloadedError,
    }
