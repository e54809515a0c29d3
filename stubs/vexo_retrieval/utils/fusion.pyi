# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Fusion strategies and their registry."""

from collections.abc import Callable
from typing import Any, TypeAlias, overload
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.utils.rank_fusion import FuseableT, weighted_reciprocal_rank

DEFAULT_RANK_CONSTANT: int

def rrf_fusion(chunk_lists: list[list[FuseableT]], **kwargs: Any) -> list[FuseableT]:
    """Weighted reciprocal rank fusion; equal weights unless `weights` is given.

    An empty `chunk_lists` gives an empty list. Weights of the wrong count raise RetrievalValueError.

    Args:
        chunk_lists: The ranked lists to fuse, best first in each; items are identified by their `id`.
        **kwargs: `weights`: one weight per list; absent, None or empty gives each list 1/n.
            `rank_constant`: added to each 1-based position before its reciprocal is taken, used
            whenever given (0 and None included, so None raises TypeError once a list holds an item);
            absent, DEFAULT_RANK_CONSTANT (60). Other keywords are ignored.

    Returns:
        A new list of the caller's own items, each id once, highest fused score first; each item's
        `score` is set to its fused score.
    """

def concat_fusion(chunk_lists: list[list[FuseableT]], **kwargs: Any) -> list[FuseableT]:
    """All items in list order, the first of each id kept.

    Args:
        chunk_lists: The ranked lists to fuse, best first in each; items are identified by their `id`.
        **kwargs: Accepted and ignored.

    Returns:
        A new list: every item in list order, the first item of each id kept; scores untouched.
    """

def passthrough_fusion(chunk_lists: list[list[FuseableT]], **kwargs: Any) -> list[list[FuseableT]]:
    """The ranked lists themselves, unfused.

    Args:
        chunk_lists: The ranked lists to fuse, best first in each; items are identified by their `id`.
        **kwargs: Accepted and ignored.

    Returns:
        `chunk_lists` itself, the same object, unchanged.
    """
FusionCallable: TypeAlias = Callable[..., list[FuseableT] | list[list[FuseableT]]]
FUSION_REGISTRY: dict[str, FusionCallable[Any]]

@overload
def resolve_fusion_fn(fn: str) -> FusionCallable[Any]:
    """The strategy registered under a name, or the given callable itself.

    An unknown name raises RetrievalValueError; anything neither a string nor callable raises RetrievalTypeError.

    Args:
        fn: A strategy name, a key of FUSION_REGISTRY matched exactly ("rrf", "concat", "passthrough" or
            one the host registered), or a callable taking the ranked lists and keywords, returned as it
            is without a check of its parameters.

    Returns:
        The registered strategy, or `fn` itself.
    """
@overload
def resolve_fusion_fn(fn: FusionCallable[FuseableT]) -> FusionCallable[FuseableT]:
    """The strategy registered under a name, or the given callable itself.

    An unknown name raises RetrievalValueError; anything neither a string nor callable raises RetrievalTypeError.

    Args:
        fn: A strategy name, a key of FUSION_REGISTRY matched exactly ("rrf", "concat", "passthrough" or
            one the host registered), or a callable taking the ranked lists and keywords, returned as it
            is without a check of its parameters.

    Returns:
        The registered strategy, or `fn` itself.
    """
