"""Building invokers from a model id.

A model id is ``provider/name`` (or a :class:`ModelId`). The provider ``local``
is built in: embeddings by feature hashing (:class:`HashingEMInvoker`) and a
language model that echoes the prompt (:class:`EchoLMInvoker`). Other providers
are added with :func:`register_provider`; an unknown provider is refused with a
``ValueError`` that lists the known ones.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Literal

from vexo_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vexo_inference.em_invoker.em_invoker import BaseEMInvoker
from vexo_inference.em_invoker.hashing_em_invoker import HashingEMInvoker
from vexo_inference.lm_invoker.callable_lm_invoker import EchoLMInvoker
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.schema.model_id import ModelId

__all__ = ["build_dm_invoker", "build_em_invoker", "build_lm_invoker", "register_provider"]

Kind = Literal["em", "lm", "dm"]
Factory = Callable[..., Any]


def _local_em(model_id: ModelId, credentials: Any, config: dict[str, Any]) -> BaseEMInvoker:
    options = dict(config)
    if model_id.name and "dimensions" not in options:
        # "local/hashing-128" asks for 128 dimensions.
        tail = model_id.name.rsplit("-", 1)[-1]
        if tail.isdigit():
            options["dimensions"] = int(tail)
    return HashingEMInvoker(model_id=str(model_id), **options)


def _local_lm(model_id: ModelId, credentials: Any, config: dict[str, Any]) -> BaseLMInvoker:
    return EchoLMInvoker(model_id=str(model_id), **config)


_PROVIDERS: dict[Kind, dict[str, Factory]] = {
    "em": {"local": _local_em},
    "lm": {"local": _local_lm},
    "dm": {},
}


def register_provider(kind: Kind, provider: str, factory: Factory | None) -> None:
    """Make ``factory(model_id, credentials, config)`` build invokers of ``kind`` for ``provider``.

    ``None`` as factory removes the provider.
    """
    if kind not in _PROVIDERS:
        raise ValueError(f"kind must be one of {sorted(_PROVIDERS)}, got {kind!r}.")
    if not isinstance(provider, str) or not provider.strip():
        raise ValueError("provider must be a non-empty string.")
    provider = provider.strip().lower()
    if factory is None:
        _PROVIDERS[kind].pop(provider, None)
        return
    if not callable(factory):
        raise TypeError("factory must be callable.")
    _PROVIDERS[kind][provider] = factory


def _build(kind: Kind, model_id: str | ModelId, credentials: Any, config: dict[str, Any] | None) -> Any:
    parsed = ModelId.from_string(model_id)
    if config is not None and not isinstance(config, dict):
        raise TypeError(f"config must be a dict or None, got {type(config).__name__}.")
    factory = _PROVIDERS[kind].get(parsed.provider)
    if factory is None:
        known = sorted(_PROVIDERS[kind]) or "none"
        raise ValueError(
            f"No {kind.upper()} provider {parsed.provider!r} is available here (known: {known}). "
            "Register one with register_provider."
        )
    return factory(parsed, credentials, dict(config or {}))


def build_em_invoker(
    model_id: str | ModelId, credentials: str | dict[str, Any] | None = None, config: dict[str, Any] | None = None
) -> BaseEMInvoker:
    return _build("em", model_id, credentials, config)


def build_lm_invoker(
    model_id: str | ModelId,
    credentials: str | dict[str, Any] | None = None,
    config: dict[str, Any] | None = None,
    system_template: str = "",
    user_template: str = "",
) -> BaseLMInvoker:
    invoker = _build("lm", model_id, credentials, config)
    if system_template or user_template:
        invoker.prompt.system_template = system_template or invoker.prompt.system_template
        invoker.prompt.user_template = user_template or invoker.prompt.user_template
    return invoker


def build_dm_invoker(
    model_id: str | ModelId, credentials: str | dict[str, Any] | None = None, config: dict[str, Any] | None = None
) -> BaseDMInvoker:
    return _build("dm", model_id, credentials, config)
