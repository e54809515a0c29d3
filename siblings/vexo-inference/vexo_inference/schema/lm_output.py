"""What a language-model invoker returns."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field, model_validator

__all__ = ["LMOutput"]


class LMOutput(BaseModel):
    """Texts produced by the model and, with native structured output, the structured answer.

    ``LMOutput(text="...")`` is accepted as a shorthand for one text.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True)

    texts: list[str] = Field(default_factory=list)
    structured_output: Any = None
    finish_reason: str | None = None
    usage: dict[str, int] = Field(default_factory=dict)

    @model_validator(mode="before")
    @classmethod
    def _accept_text(cls, data: Any) -> Any:
        if isinstance(data, dict) and "text" in data:
            data = dict(data)
            text = data.pop("text")
            if "texts" in data:
                raise ValueError("Pass either text or texts, not both.")
            data["texts"] = [] if text is None else [text]
        return data

    @property
    def text(self) -> str:
        """The first text, or the empty string when there is none."""
        return self.texts[0] if self.texts else ""
