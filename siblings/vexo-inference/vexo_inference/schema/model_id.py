"""Provider-qualified model identifiers."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict, field_validator

__all__ = ["ModelId"]


class ModelId(BaseModel):
    """A model named by its provider and its name, written ``provider/name``.

    A bare ``provider`` (no slash) names the provider's default model.
    """

    model_config = ConfigDict(frozen=True)

    provider: str
    name: str = ""

    @field_validator("provider")
    @classmethod
    def _check_provider(cls, value: str) -> str:
        if not value or not value.strip():
            raise ValueError("The model provider must not be empty.")
        return value.strip().lower()

    @classmethod
    def from_string(cls, model_id: "str | ModelId") -> "ModelId":
        if isinstance(model_id, ModelId):
            return model_id
        if not isinstance(model_id, str):
            raise TypeError(f"model_id must be a string or a ModelId, got {type(model_id).__name__}.")
        provider, _, name = model_id.strip().partition("/")
        return cls(provider=provider, name=name)

    def __str__(self) -> str:
        return f"{self.provider}/{self.name}" if self.name else self.provider
