"""The chunk record: one piece of retrievable content."""

from __future__ import annotations

import uuid
from typing import Any

from pydantic import BaseModel, ConfigDict, Field, ValidationError

from vexo_core.constants import DefaultChunkMetadata
from vexo_core.schema.context import ContextConfig
from vexo_core.schema.multimodal import Media, MediaType
from vexo_core.utils.template import render_template

__all__ = ["Chunk"]

_MISSING = object()


def _new_id() -> str:
    return str(uuid.uuid4())


class Chunk(BaseModel):
    """A piece of content with an id, metadata and an optional relevance score.

    ``content`` is text, or raw bytes for media. ``score`` is assignable (larger is
    better); assignments are validated, so it always holds a float or ``None``.
    """

    model_config = ConfigDict(validate_assignment=True, extra="forbid")

    id: str = Field(default_factory=_new_id)
    content: str | bytes = ""
    metadata: dict[str, Any] = Field(default_factory=dict)
    score: float | None = None

    def is_text(self) -> bool:
        return isinstance(self.content, str)

    def _field_value(self, name: str) -> Any:
        if name in ("id", "content", "score", "metadata"):
            value = getattr(self, name)
        elif name.startswith("metadata."):
            value = self.metadata
            for part in name.split(".")[1:]:
                if isinstance(value, dict) and part in value:
                    value = value[part]
                else:
                    return ""
        else:
            raise ValueError(
                f"Unknown context field {name!r}. Use id, content, score, metadata or metadata.<key>."
            )
        if name == "content" and isinstance(value, bytes):
            return f"[binary content, {len(value)} bytes]"
        return "" if value is None else value

    def to_context(self, config: ContextConfig | None = None) -> str:
        """Render the chunk as text with ``config`` (default: the content alone)."""
        if config is None:
            config = ContextConfig()
        elif not isinstance(config, ContextConfig):
            raise TypeError(f"config must be a ContextConfig, got {type(config).__name__}.")
        values: dict[str, Any] = {}
        for name in config.fields:
            value = self._field_value(name)
            values[name] = value
            if name.startswith("metadata."):
                values.setdefault(name.rsplit(".", 1)[1], value)
        return render_template(config.template, values)

    def get_media_metadata(self, media_type: MediaType | str | None = None) -> list[Media]:
        """Media entries listed under the chunk's ``media`` metadata key, optionally of one type.

        Entries may be ``Media`` records or mappings that validate into one.
        """
        if media_type is not None:
            try:
                media_type = MediaType(media_type)
            except ValueError:
                raise ValueError(
                    f"Unknown media type {media_type!r}. Use one of {[m.value for m in MediaType]} or None."
                ) from None
        entries = self.metadata.get(DefaultChunkMetadata.MEDIA, _MISSING)
        if entries is _MISSING or entries is None:
            return []
        if isinstance(entries, (Media, dict)):
            entries = [entries]
        if not isinstance(entries, (list, tuple)):
            raise ValueError(
                f"Chunk {self.id!r} has a malformed '{DefaultChunkMetadata.MEDIA}' metadata entry: "
                f"expected a list of media, got {type(entries).__name__}."
            )
        result: list[Media] = []
        for position, entry in enumerate(entries):
            if isinstance(entry, Media):
                media = entry
            else:
                try:
                    media = Media.model_validate(entry)
                except ValidationError as error:
                    raise ValueError(
                        f"Chunk {self.id!r} has a malformed media entry at position {position}: {error}"
                    ) from error
            if media_type is None or media.type == media_type:
                result.append(media)
        return result
