"""Base of the embedding-model invokers."""

from __future__ import annotations

import asyncio
from abc import ABC, abstractmethod
from typing import Any

from vexo_inference.schema.attachment import Attachment, AttachmentKind
from vexo_inference.schema.type_alias import EMContent, Vector

__all__ = ["BaseEMInvoker"]


class BaseEMInvoker(ABC):
    """Turns content into vectors.

    ``await invoke(content)`` takes one input (text, an attachment, or a tuple of
    parts embedded together) and returns one vector, or a list of inputs and
    returns one vector per input, in order.

    ``_supported_attachments`` names the attachment kinds the model embeds; it is
    empty for a text-only model.
    """

    def __init__(self, model_id: str = "", supported_attachments: set[str] | frozenset[str] | None = None) -> None:
        if not isinstance(model_id, str):
            raise TypeError(f"model_id must be a string, got {type(model_id).__name__}.")
        kinds = set(supported_attachments or ())
        unknown = kinds - AttachmentKind.ALL
        if unknown:
            raise ValueError(
                f"Unknown attachment kinds {sorted(unknown)}. Use some of {sorted(AttachmentKind.ALL)}."
            )
        self.model_id = model_id
        self._supported_attachments: set[str] = kinds

    async def invoke(self, content: EMContent | list[EMContent]) -> Vector | list[Vector]:
        await asyncio.sleep(0)  # a model answers later: the loop gets a turn
        if isinstance(content, list):
            for item in content:
                self._check_item(item)
            if not content:
                return []
            return await self._embed(list(content))
        self._check_item(content)
        return (await self._embed([content]))[0]

    def _check_item(self, item: Any) -> None:
        parts = item if isinstance(item, tuple) else (item,)
        if isinstance(item, tuple) and not item:
            raise ValueError("An embedding input tuple must hold at least one part.")
        for part in parts:
            if isinstance(part, str):
                continue
            if isinstance(part, Attachment):
                if part.kind not in self._supported_attachments:
                    raise ValueError(
                        f"{type(self).__name__} does not embed {part.kind} attachments "
                        f"(supported: {sorted(self._supported_attachments) or 'text only'})."
                    )
                continue
            raise TypeError(
                "Embedding input must be a string, an Attachment, a tuple of those, or a list of such inputs; "
                f"got {type(part).__name__}."
            )

    @abstractmethod
    async def _embed(self, contents: list[EMContent]) -> list[Vector]:
        """Embed already-checked inputs, one vector per input."""
