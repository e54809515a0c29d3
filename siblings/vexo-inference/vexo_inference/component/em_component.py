"""Embedding component: holds an embedding invoker."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

from vexo_core.schema.component import Component
from vexo_inference.em_invoker.em_invoker import BaseEMInvoker
from vexo_inference.schema.type_alias import EMContent, Vector

__all__ = ["EMComponent", "cosine_similarity"]


def cosine_similarity(left: Sequence[float], right: Sequence[float]) -> float:
    """Cosine of the angle between two vectors; 0.0 when either has no length."""
    if len(left) != len(right):
        raise ValueError(f"Vectors of different sizes cannot be compared ({len(left)} and {len(right)}).")
    dot = 0.0
    left_norm = 0.0
    right_norm = 0.0
    for a, b in zip(left, right):
        dot += a * b
        left_norm += a * a
        right_norm += b * b
    if left_norm == 0.0 or right_norm == 0.0:
        return 0.0
    return dot / (math.sqrt(left_norm) * math.sqrt(right_norm))


class EMComponent(Component):
    """Component that embeds content through ``em_invoker``. Its initialiser does not chain to other bases."""

    def __init__(self, em_invoker: BaseEMInvoker) -> None:
        # Duck-typed: anything with a coroutine ``invoke`` serves.
        if not callable(getattr(em_invoker, "invoke", None)):
            raise TypeError(f"Expected an embedding invoker, got {type(em_invoker).__name__}.")
        self.em_invoker = em_invoker

    async def _invoke_em(self, content: EMContent | list[EMContent]) -> Vector | list[Vector]:
        return await self.em_invoker.invoke(content)

    def _calculate_similarities(self, query_vector: Vector, vectors: Sequence[Vector]) -> list[float]:
        """Cosine similarity of the query vector with each vector, in order."""
        return [cosine_similarity(query_vector, vector) for vector in vectors]

    @classmethod
    def from_config(
        cls,
        model_id: str,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> Any:
        from vexo_inference.builder import build_em_invoker

        return cls(em_invoker=build_em_invoker(model_id=model_id, credentials=credentials, config=config), **kwargs)
