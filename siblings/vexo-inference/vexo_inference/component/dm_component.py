"""Decisions-model component: holds a decisions-model invoker."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from vexo_core.schema.component import Component
from vexo_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vexo_inference.schema.dm import DMQuestion, DMResponse
from vexo_inference.schema.type_alias import DMContent

__all__ = ["DMComponent"]


class DMComponent(Component):
    """Component that asks a decisions model through ``dm_invoker``. Its initialiser does not chain."""

    def __init__(self, dm_invoker: BaseDMInvoker) -> None:
        # Duck-typed: anything with a coroutine ``invoke`` serves.
        if not callable(getattr(dm_invoker, "invoke", None)):
            raise TypeError(f"Expected a decisions-model invoker, got {type(dm_invoker).__name__}.")
        self.dm_invoker = dm_invoker

    async def _invoke_dm(
        self,
        state: DMContent,
        questions: Mapping[str, DMQuestion],
        hyperparameters: dict[str, Any] | None = None,
    ) -> DMResponse:
        return await self.dm_invoker.invoke(state, questions, hyperparameters)

    @classmethod
    def from_config(
        cls,
        model_id: str,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> Any:
        """Build the invoker for ``model_id`` and construct the component with it (``dm_invoker=...``)."""
        from vexo_inference.builder import build_dm_invoker

        return cls(dm_invoker=build_dm_invoker(model_id=model_id, credentials=credentials, config=config), **kwargs)
