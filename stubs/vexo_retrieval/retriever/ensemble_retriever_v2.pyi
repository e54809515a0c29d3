# Generated from the built extension by scripts/stubgen.py; do not edit.
"""The ensemble retriever: several retrievers fused into one ranking."""

import asyncio
import math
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
    """Fuses the ranked results of two or more retrievers into one ranking."""
    def __init__(
        self,
        retrievers: list[BaseRetriever[list[FuseableT]]],
        weights: list[float] | None = None,
        fusion_fn: str | FusionCallable[FuseableT] = 'rrf',
        rank_constant: int = 60,
        min_candidate: int | None = None,
    ) -> None: ...
    async def _retrieve_single(
        self,
        query: str | None = None,
        **kwargs: Any,
    ) -> list[FuseableT] | list[list[FuseableT]]:
        """Fuse the children's results for one query; a failure is logged and gives an empty list."""
    async def rank_fusion(
        self,
        query: str | None,
        top_k: int = 10,
        query_filter: FilterClause | QueryFilter | None = None,
        **kwargs: Any,
    ) -> list[FuseableT] | list[list[FuseableT]]:
        """Ask every child at once, check and fuse their lists, and cut the fused list to top_k."""
    def _validate_and_normalize_weights(self, weights: list[float] | None, num_retrievers: int) -> list[float]:
        """Equal weights when none are given; otherwise checked, and scaled to sum to 1.0 when they do not."""
    def _validate_retriever_outputs(self, retriever_results: list[list[FuseableT]]) -> None:
        """Refuse a child whose first item is not fuseable; warn when the children's item types differ."""
