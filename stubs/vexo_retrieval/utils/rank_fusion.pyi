# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Weighted reciprocal rank fusion and what it can fuse."""

from collections.abc import Callable as Callable, Hashable as Hashable, Iterable as Iterable, Iterator as Iterator
from typing import Protocol as Protocol, TypeVar as TypeVar, runtime_checkable as runtime_checkable

H = TypeVar('H', bound=Hashable)
T = TypeVar('T')


class Fuseable(Protocol):
    """Anything that can be fused: a string `id` and a settable optional float `score`."""
    @property
    def id(self) -> str:
        """Identity of the item."""
    @property
    def score(self) -> float | None:
        """Score of the item, where a fused score is written."""
    @score.setter
    def score(self, value: float) -> None: ...


FuseableT = TypeVar('FuseableT', bound=Fuseable)

def unique_by_key(iterable: Iterable[T], key: Callable[[T], H]) -> Iterator[T]:
    """Yield the elements of `iterable` whose key was not seen before, in order."""

def weighted_reciprocal_rank(
    doc_lists: list[list[FuseableT]],
    weights: list[float],
    rank_constant: int = ...,
    set_scores: bool = ...,
) -> list[FuseableT]:
    """Fuse ranked lists by weighted reciprocal rank; the first object of each id is kept."""
