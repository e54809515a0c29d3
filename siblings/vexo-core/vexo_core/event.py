"""A minimal event emitter: components may report progress to the host through it."""

from __future__ import annotations

import inspect
from collections.abc import Callable
from typing import Any

from pydantic import BaseModel, ConfigDict, Field

__all__ = ["Event", "EventEmitter"]


class Event(BaseModel):
    """One emitted event."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    value: Any = None
    event_type: str = "response"
    level: str = "info"
    metadata: dict[str, Any] = Field(default_factory=dict)


class EventEmitter:
    """Hands each emitted event to its handlers (plain functions or coroutine functions) and keeps it."""

    def __init__(self, handlers: list[Callable[[Event], Any]] | None = None, keep_events: bool = True) -> None:
        handlers = list(handlers or [])
        for handler in handlers:
            if not callable(handler):
                raise TypeError(f"Event handlers must be callable, got {type(handler).__name__}.")
        self.handlers: list[Callable[[Event], Any]] = handlers
        self.keep_events = keep_events
        self.events: list[Event] = []

    def add_handler(self, handler: Callable[[Event], Any]) -> None:
        if not callable(handler):
            raise TypeError(f"Event handlers must be callable, got {type(handler).__name__}.")
        self.handlers.append(handler)

    async def emit(
        self,
        value: Any,
        event_type: str = "response",
        level: str = "info",
        metadata: dict[str, Any] | None = None,
    ) -> Event:
        event = value if isinstance(value, Event) else Event(
            value=value, event_type=event_type, level=level, metadata=dict(metadata or {})
        )
        if self.keep_events:
            self.events.append(event)
        for handler in list(self.handlers):
            result = handler(event)
            if inspect.isawaitable(result):
                await result
        return event

    async def close(self) -> None:
        """Nothing to release; present so that callers may always close an emitter."""
