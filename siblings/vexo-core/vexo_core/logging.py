"""Logging entry point of the family (same manager as ``vexo_core.utils``)."""

from vexo_core.utils.logger_manager import LoggerManager

__all__ = ["LoggerManager"]
