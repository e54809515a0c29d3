"""How a chunk is rendered into text for a model's context."""

from __future__ import annotations

from pydantic import BaseModel, Field, field_validator

__all__ = ["ContextConfig"]


class ContextConfig(BaseModel):
    """Fields of a chunk to render and the template that places them.

    A field is ``id``, ``content``, ``score``, ``metadata`` or a dotted path
    ``metadata.<key>[.<key>...]``. In the template, ``{name}`` stands for the
    field of that name; a metadata path may be written in full
    (``{metadata.title}``) or by its last key (``{title}``).
    """

    fields: list[str] = Field(default_factory=lambda: ["content"])
    template: str = "{content}"

    @field_validator("fields")
    @classmethod
    def _check_fields(cls, value: list[str]) -> list[str]:
        for name in value:
            if not name or name.strip() != name:
                raise ValueError(f"Context field names must be non-empty and unpadded, got {name!r}.")
        return value
