# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Fusion strategies and their registry."""

from collections.abc import Callable as Callable
from typing import Any as Any, Callable as Callable, TypeAlias
from vexo_retrieval.exceptions import (
    RetrievalTypeError as RetrievalTypeError,
    RetrievalValueError as RetrievalValueError,
)
from vexo_retrieval.utils.rank_fusion import (
    FuseableT as FuseableT,
    weighted_reciprocal_rank as weighted_reciprocal_rank,
)

DEFAULT_RANK_CONSTANT: int

def rrf_fusion(chunk_lists: list[list[FuseableT]], **kwargs: Any) -> list[FuseableT]:
    """Weighted reciprocal rank fusion; equal weights unless `weights` is given."""

def concat_fusion(chunk_lists: list[list[FuseableT]], **kwargs: Any) -> list[FuseableT]:
    """All items in list order, the first of each id kept."""

def passthrough_fusion(chunk_lists: list[list[FuseableT]], **kwargs: Any) -> list[list[FuseableT]]:
    """The ranked lists themselves, unfused."""
FusionCallable: TypeAlias = Callable[..., list[FuseableT] | list[list[FuseableT]]]
FUSION_REGISTRY: dict[str, FusionCallable]

def resolve_fusion_fn(fn: str | FusionCallable) -> FusionCallable:
    """The strategy registered under a name, or the given callable itself."""
