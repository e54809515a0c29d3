"""Named loggers for components.

The manager hands out the standard library's loggers, so applications configure
output with the usual ``logging`` tools (handlers, levels, ``caplog`` in tests).
"""

from __future__ import annotations

import logging

__all__ = ["LoggerManager"]


class LoggerManager:
    """Access to named loggers. Instances hold no state: any instance gives the same loggers."""

    def get_logger(self, name: str | None = None) -> logging.Logger:
        """Return the standard logger ``logging.getLogger(name)``."""
        if name is not None and not isinstance(name, str):
            raise TypeError(f"Logger name must be a string or None, got {type(name).__name__}.")
        return logging.getLogger(name)
