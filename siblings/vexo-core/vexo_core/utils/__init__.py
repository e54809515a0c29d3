"""Utilities of the core library: logging, retry, optional packages, deprecation."""

from vexo_core.utils.imports import check_optional_packages, deprecated
from vexo_core.utils.logger_manager import LoggerManager
from vexo_core.utils.retry import RetryConfig, retry

__all__ = ["LoggerManager", "RetryConfig", "check_optional_packages", "deprecated", "retry"]
