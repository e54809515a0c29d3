"""Strategies that turn provider failures into provider errors."""

from vexo_inference.exceptions.extractor_strategy.extractor_strategy import (
    BaseExtractionStrategy,
    ErrorFactory,
    HTTPStatusExtractionStrategy,
)
from vexo_inference.exceptions.extractor_strategy.jina_strategy import (
    HTTP_SERVER_ERROR_MAX,
    HTTP_SERVER_ERROR_MIN,
    JinaExtractionStrategy,
)

__all__ = [
    "BaseExtractionStrategy",
    "ErrorFactory",
    "HTTPStatusExtractionStrategy",
    "HTTP_SERVER_ERROR_MAX",
    "HTTP_SERVER_ERROR_MIN",
    "JinaExtractionStrategy",
]
