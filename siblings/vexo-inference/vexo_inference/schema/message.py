"""Conversation messages."""

from __future__ import annotations

from enum import StrEnum

from pydantic import BaseModel, ConfigDict

from vexo_inference.schema.attachment import Attachment

__all__ = ["Message", "MessageRole"]


class MessageRole(StrEnum):
    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


class Message(BaseModel):
    """One turn of a conversation: a role and its content (text and attachments)."""

    model_config = ConfigDict(frozen=True)

    role: MessageRole
    content: str | list[str | Attachment]

    @classmethod
    def system(cls, content: str | list[str | Attachment]) -> "Message":
        return cls(role=MessageRole.SYSTEM, content=content)

    @classmethod
    def user(cls, content: str | list[str | Attachment]) -> "Message":
        return cls(role=MessageRole.USER, content=content)

    @classmethod
    def assistant(cls, content: str | list[str | Attachment]) -> "Message":
        return cls(role=MessageRole.ASSISTANT, content=content)

    @property
    def text(self) -> str:
        """The text parts of the content, joined by new lines."""
        if isinstance(self.content, str):
            return self.content
        return "\n".join(part for part in self.content if isinstance(part, str))
