# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Weighted reciprocal rank fusion and what it can fuse."""

from collections.abc import Callable, Hashable, Iterable, Iterator
from typing import Protocol, TypeVar, runtime_checkable

H = TypeVar('H', bound=Hashable)
T = TypeVar('T')


@runtime_checkable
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
    """Yield the elements of `iterable` whose key was not seen before, in order.

    Args:
        iterable: The elements, read lazily: nothing is read before the first element is asked for.
        key: Called once on each element; its result must be hashable.

    Returns:
        A lazy iterator over the first element of each key, in input order.
    """

def weighted_reciprocal_rank(
    doc_lists: list[list[FuseableT]],
    weights: list[float],
    rank_constant: int = 60,
    set_scores: bool = False,
) -> list[FuseableT]:
    """Fuse ranked lists by weighted reciprocal rank; the first object of each id is kept.

    Args:
        doc_lists: The ranked lists, best first in each; items are identified by their `id`. Empty: an
            empty result, the weights unread.
        weights: One weight per list, used as given: neither normalised nor checked for sign. A count
            other than the number of lists raises RetrievalValueError.
        rank_constant: Added to each 1-based position before its reciprocal is taken: an item at
            position p of a list of weight w scores w / (p + rank_constant). Larger values flatten the
            gap between top and lower ranks; a value making p + rank_constant zero raises
            ZeroDivisionError. Defaults to 60.
        set_scores: Write each returned item's fused score into its `score`. Defaults to False: the
            items keep their scores.

    Returns:
        A new list of the caller's own items, each id once (its first occurrence), highest fused score
        first; ties keep their order of first appearance.
    """
