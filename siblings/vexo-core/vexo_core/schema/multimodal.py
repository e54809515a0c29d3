"""Media records attached to chunks."""

from __future__ import annotations

from enum import StrEnum
from typing import Any

from pydantic import BaseModel, ConfigDict, Field

__all__ = ["Media", "MediaType"]


class MediaType(StrEnum):
    """Kind of a media entry."""

    IMAGE = "image"
    AUDIO = "audio"
    VIDEO = "video"
    DOCUMENT = "document"


class Media(BaseModel):
    """A media item referenced by a chunk: where it is and what it shows."""

    model_config = ConfigDict(extra="allow")

    type: MediaType
    url: str | None = None
    mime_type: str | None = None
    caption: str | None = None
    metadata: dict[str, Any] = Field(default_factory=dict)
