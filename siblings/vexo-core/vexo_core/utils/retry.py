"""Retry of an awaitable operation with exponential back-off.

Each failed attempt's error first passes through the configured translators (in
order), then is classified: non-retryable errors are raised at once, retryable
ones lead to another attempt after a back-off, anything else is raised at once.
When the last allowed attempt fails, its translated error is raised.
"""

from __future__ import annotations

import asyncio
import random
from collections.abc import Awaitable, Callable
from typing import Any, TypeVar

from pydantic import BaseModel, ConfigDict, Field, field_validator, model_validator

__all__ = ["RetryConfig", "retry", "compute_delay"]

T = TypeVar("T")

ErrorTranslator = Callable[[BaseException], BaseException]


def _as_error_classes(value: Any, field: str) -> tuple[type[BaseException], ...]:
    if value is None:
        return ()
    if isinstance(value, type):
        value = (value,)
    if not isinstance(value, (tuple, list, set, frozenset)):
        raise ValueError(f"{field} must be an exception class or a tuple of exception classes.")
    classes = tuple(value)
    for cls in classes:
        if not (isinstance(cls, type) and issubclass(cls, BaseException)):
            raise ValueError(f"{field} must hold exception classes only, got {cls!r}.")
    return classes


class RetryConfig(BaseModel):
    """How often and how patiently :func:`retry` tries again.

    ``max_retries`` counts the attempts after the first. The delay before retry
    ``n`` (from 1) is ``base_delay * 2 ** (n - 1)``, capped at ``max_delay``;
    with ``jitter`` it is drawn uniformly from the upper half of that value.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True, frozen=True)

    max_retries: int = Field(default=3, ge=0)
    base_delay: float = Field(default=1.0, ge=0.0)
    max_delay: float = Field(default=10.0, ge=0.0)
    jitter: bool = True
    timeout: float | None = Field(default=None, gt=0.0)
    retry_on_exceptions: tuple[type[BaseException], ...] = (Exception,)
    non_retryable_exceptions: tuple[type[BaseException], ...] = ()
    error_translators: list[Callable[[BaseException], BaseException]] = Field(default_factory=list)

    @field_validator("retry_on_exceptions", "non_retryable_exceptions", mode="before")
    @classmethod
    def _check_classes(cls, value: Any, info: Any) -> tuple[type[BaseException], ...]:
        return _as_error_classes(value, info.field_name)

    @field_validator("error_translators", mode="before")
    @classmethod
    def _check_translators(cls, value: Any) -> list[Any]:
        if value is None:
            return []
        if not isinstance(value, (list, tuple)):
            raise ValueError("error_translators must be a list of callables.")
        for translator in value:
            if not callable(translator):
                raise ValueError(f"error_translators must hold callables only, got {translator!r}.")
        return list(value)

    @model_validator(mode="after")
    def _check_delays(self) -> "RetryConfig":
        if self.max_delay < self.base_delay:
            raise ValueError("max_delay must not be smaller than base_delay.")
        return self


def compute_delay(config: RetryConfig, retry_number: int) -> float:
    """Back-off before retry ``retry_number`` (1 for the first retry)."""
    delay = min(config.max_delay, config.base_delay * (2 ** max(retry_number - 1, 0)))
    if config.jitter and delay > 0:
        delay = random.uniform(delay / 2, delay)
    return delay


def _translate(error: BaseException, config: RetryConfig) -> BaseException:
    translated = error
    for translator in config.error_translators:
        result = translator(translated)
        if result is not None:
            translated = result
    return translated


async def retry(
    func: Callable[..., Awaitable[T]],
    *args: Any,
    retry_config: RetryConfig | None = None,
) -> T:
    """Await ``func(*args)`` until it succeeds or the configuration gives up.

    Every attempt awaits what ``func`` returns: a function that returns a plain
    value fails its attempt (TypeError), as it would against the real library.
    """
    if not callable(func):
        raise TypeError(f"retry needs a callable, got {type(func).__name__}.")
    if retry_config is None:
        retry_config = RetryConfig()
    elif not isinstance(retry_config, RetryConfig):
        raise TypeError(f"retry_config must be a RetryConfig, got {type(retry_config).__name__}.")

    attempt = 0
    while True:
        try:
            attempt_result = func(*args)
            if retry_config.timeout is not None:
                return await asyncio.wait_for(attempt_result, retry_config.timeout)
            return await attempt_result
        except Exception as error:  # cancellation and exits are never retried
            translated = _translate(error, retry_config)
            retryable = not isinstance(translated, retry_config.non_retryable_exceptions) and isinstance(
                translated, retry_config.retry_on_exceptions
            )
            if not retryable or attempt >= retry_config.max_retries:
                if translated is error:
                    raise
                raise translated from error
            attempt += 1
            await asyncio.sleep(compute_delay(retry_config, attempt))
