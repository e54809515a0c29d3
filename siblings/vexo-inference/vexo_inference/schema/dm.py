"""Questions and answers of decisions models."""

from __future__ import annotations

from enum import StrEnum
from typing import Any

from pydantic import BaseModel, ConfigDict, Field

__all__ = [
    "BooleanAnswer",
    "ChoiceAnswer",
    "DMAnswer",
    "DMQuestion",
    "DMQuestionType",
    "DMResponse",
    "ScoreAnswer",
    "TextAnswer",
]


class DMQuestionType(StrEnum):
    SCORE = "score"
    CHOICE = "choice"
    BOOLEAN = "boolean"
    TEXT = "text"


class DMQuestion(BaseModel):
    """A named question put to a decisions model.

    A score question grades on ordered ``criteria``: the position of a criterion
    is the grade it describes (0 for the first).
    """

    type: DMQuestionType
    instructions: str
    criteria: list[str] | None = None
    choices: list[str] | None = None

    @classmethod
    def score(cls, instructions: str, criteria: list[str]) -> "DMQuestion":
        return cls(type=DMQuestionType.SCORE, instructions=instructions, criteria=criteria)

    @classmethod
    def choice(cls, instructions: str, choices: list[str]) -> "DMQuestion":
        return cls(type=DMQuestionType.CHOICE, instructions=instructions, choices=choices)

    @classmethod
    def boolean(cls, instructions: str) -> "DMQuestion":
        return cls(type=DMQuestionType.BOOLEAN, instructions=instructions)

    @classmethod
    def text(cls, instructions: str) -> "DMQuestion":
        return cls(type=DMQuestionType.TEXT, instructions=instructions)


class DMAnswer(BaseModel):
    """Base of the answers; ``reasoning`` is the model's explanation, when it gives one."""

    model_config = ConfigDict(extra="allow")

    reasoning: str | None = None


class ScoreAnswer(DMAnswer):
    score: int | float


class ChoiceAnswer(DMAnswer):
    choice: str


class BooleanAnswer(DMAnswer):
    value: bool


class TextAnswer(DMAnswer):
    text: str


class DMResponse(BaseModel):
    """Answers by question name."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    answers: dict[str, DMAnswer] = Field(default_factory=dict)
    metadata: dict[str, Any] = Field(default_factory=dict)
