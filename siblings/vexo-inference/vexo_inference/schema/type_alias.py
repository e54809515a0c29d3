"""Type aliases shared by the invokers."""

from __future__ import annotations

from typing import Any, TypeAlias

from vexo_inference.schema.attachment import Attachment

__all__ = ["EMContent", "Vector", "DMContent", "ResponseSchema"]

Vector: TypeAlias = list[float]
"""An embedding."""

EMContent: TypeAlias = str | Attachment | tuple[str | Attachment, ...]
"""One input of an embedding model: text, an attachment, or a tuple of parts embedded together."""

DMContent: TypeAlias = dict[str, Any]
"""The request state that a decisions model reasons about."""

ResponseSchema: TypeAlias = dict[str, Any] | type
"""A JSON Schema or a model class that a structured answer must follow."""
