# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The ensemble retriever: several retrievers fused into one ranking."""

import asyncio
import math
from collections.abc import Sequence
from typing import Any
from vexo_datastore.constants import DEFAULT_TOP_K
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
from vexo_retrieval.constants import PARAM_QUERY_FILTER, PARAM_THRESHOLD, PARAM_TOP_K
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever.retriever import BaseRetriever
from vexo_retrieval.utils.fusion import FusionCallable, passthrough_fusion, resolve_fusion_fn
from vexo_retrieval.utils.rank_fusion import Fuseable, FuseableT

MIN_RETRIEVERS: int


class EnsembleRetriever(BaseRetriever[list[FuseableT]]):
    """Fuses the ranked results of two or more retrievers into one ranking.

    `retrieve` is the base's, with this class's meaning: `top_k` is the length of the fused list (missing or None: DEFAULT_TOP_K), `query_filter` and every other keyword reach each child, and `threshold` is compared with the scores the fusion left, after the cut to top_k. With "rrf" those are fused scores, each item's sum over the children of weight / (rank + rank_constant): with the weights summing to 1, at most 1 / (1 + rank_constant), about 0.016 for the default 60, so a threshold on a child's scale (0.5, 0.99) keeps nothing. "concat" and "passthrough" leave the children's own scores.

    A failure while answering a query (a child's error, a child whose items are not fuseable, the fusion's error) is logged as an error and gives [] for that query: `retrieve` raises nothing of it. `rank_fusion` is the same retrieval without the threshold and without that guard.
    """
    retrievers: Sequence[BaseRetriever[list[FuseableT]]]
    weights: list[float]
    fusion_fn: FusionCallable[FuseableT]
    rank_constant: int
    min_candidate: int
    def __init__(
        self,
        retrievers: Sequence[BaseRetriever[list[FuseableT]]],
        weights: list[float] | None = None,
        fusion_fn: str | FusionCallable[FuseableT] = 'rrf',
        rank_constant: int = 60,
        min_candidate: int | None = None,
    ) -> None:
        """Fuse `retrievers`; the count, the weights, the strategy and min_candidate are checked in that order.

        Args:
            retrievers: The children, at least MIN_RETRIEVERS (two), held as the caller's list itself. Each
                is asked through its retrieve(query, **kwargs) for a ranked list of fuseable items (an `id`
                and a `score`); their order sets each one's weight, its index in messages and its place in a
                pass-through result. Fewer than two, None included, raises RetrievalValueError.
            weights: One weight per child, in their order, handed to the fusion. Defaults to None: equal
                shares. A count other than the children's, a weight of 0 or less, or a NaN or infinite one
                (each also as read by float()) raises RetrievalValueError; weights whose sum, each read as a
                float, is not 1.0 (within 1e-09) are scaled to sum to 1.0, as a new list of floats, with a
                warning; otherwise the caller's list itself is held.
            fusion_fn: The fusion strategy: a registered name ("rrf", weighted reciprocal rank fusion, which
                writes the fused score into each item; "concat"; "passthrough", the children's lists side by
                side) or a callable taking the list of ranked lists and the keywords `weights` and
                `rank_constant`. Defaults to "rrf". An unknown name raises the registry's error.
            rank_constant: Handed to the fusion with every query; "rrf" adds it to each rank before taking
                the reciprocal. Defaults to 60; not checked.
            min_candidate: The fewest results asked of each child per query. Defaults to None: 1. Anything
                but a positive int raises RetrievalValueError (a bool counts as an int, True as 1).
        """
    async def _retrieve_single(
        self,
        query: str | None = None,
        **kwargs: Any,
    ) -> list[FuseableT] | list[list[FuseableT]]:
        """Fuse the children's results for one query; a failure is logged and gives an empty list.

        Args:
            query: One query, handed to every child.
            **kwargs: `top_k`, the length of the fused list (missing or None: DEFAULT_TOP_K); `threshold`,
                the lowest score kept, inclusive, compared with the scores the fusion left (fused scores
                with "rrf") after the cut, a pass-through result filtered list by list; `query_filter`,
                handed to the children. The rest reach every child unchanged.
        """
    async def rank_fusion(
        self,
        query: str | None,
        top_k: int = 10,
        query_filter: FilterClause | QueryFilter | None = None,
        **kwargs: Any,
    ) -> list[FuseableT] | list[list[FuseableT]]:
        """Ask every child at once, check and fuse their lists, and cut the fused list to top_k.

        Nothing is caught here: a child's failure and a child whose first item is not fuseable (RetrievalTypeError) reach the caller; later items are read by the fusion alone, where one without an `id` raises AttributeError.

        Args:
            query: The query, handed to every child by position.
            top_k: The length of the fused list. Each child is asked for max(min_candidate, ceil(top_k /
                number of children)), or for max(min_candidate, top_k) with the pass-through strategy.
                Defaults to DEFAULT_TOP_K, the data store library's default count; None counts as it.
            query_filter: Handed to every child as `query_filter`, the same object to each. Defaults to
                None: the children get no such keyword.
            **kwargs: Handed unchanged to every child's retrieve; a `threshold` among them reaches no child.

        Returns:
            The fused list cut to top_k, best first; a list of lists (the pass-through strategy's) whole and
            uncut; an empty list when the fusion gives nothing.
        """
    def _validate_and_normalize_weights(self, weights: list[float] | None, num_retrievers: int) -> list[float]:
        """Equal weights when none are given; otherwise checked, and scaled to sum to 1.0 when they do not."""
    def _validate_retriever_outputs(self, retriever_results: list[list[FuseableT]]) -> None:
        """Refuse a child whose first item is not fuseable; warn when the children's item types differ."""
