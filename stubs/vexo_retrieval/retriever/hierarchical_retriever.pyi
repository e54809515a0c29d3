# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Coarse-to-fine retrieval through configured levels."""

from enum import StrEnum
from pydantic import BaseModel, ConfigDict, Field, SkipValidation, field_validator, model_validator
from typing import Any
from vexo_core.schema import Chunk
from vexo_datastore.core.filters import in_
from vexo_datastore.core.filters.schema import FilterClause, FilterCondition, QueryFilter
from vexo_retrieval.constants import PARAM_QUERY_FILTER, PARAM_THRESHOLD, PARAM_TOP_K
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever.retriever import BaseRetriever


class ConstraintMode(StrEnum):
    """How the levels before a level constrain it."""
    ALL = 'all'
    PREVIOUS = 'previous'


class LevelConfig(BaseModel):
    """One level of a hierarchy."""
    name: str
    retriever: SkipValidation[BaseRetriever[list[Chunk]]]
    top_k: int
    filter_key: str
    constrain_by: ConstraintMode | None = ...
    score_threshold: float | None = ...
    @classmethod
    def validate_constrain_by(cls, value: ConstraintMode | str | None) -> ConstraintMode | None:
        """Turn a mode's value into its member; refuse anything else but None."""


class HierarchicalRetrieverConfig(BaseModel):
    """The levels of a hierarchical retriever, in order, and what it returns."""
    levels: list[LevelConfig]
    """List of level configurations in order"""
    output_level: str | None = ...
    """Name of the level to output results from"""
    final_top_k: int | None = ...
    """Maximum number of final results to return"""
    def validate_config(self) -> HierarchicalRetrieverConfig:
        """Refuse duplicate level names and an output level that names no level."""


class HierarchicalRetriever(BaseRetriever[list[Chunk]]):
    """Retrieves level after level, each level restricted to what earlier levels found."""
    def __init__(self, config: HierarchicalRetrieverConfig) -> None: ...
    async def _retrieve_single(self, query: str | None = None, **kwargs: Any) -> list[Chunk]:
        """Run the levels in order and return the output level's results."""
    def _determine_constraint_ids(
        self,
        level: LevelConfig,
        level_idx: int,
        results_by_level: dict[str, list[Chunk]],
    ) -> list[str] | None:
        """The ids that constrain a level, or None when it is unconstrained."""
    def _build_level_filter(
        self,
        base_filter: FilterClause | QueryFilter | None,
        level: LevelConfig,
        constraint_ids: list[str] | None,
    ) -> FilterClause | QueryFilter | None:
        """The caller's filter combined with the level's constraint on its filter key."""
    async def _retrieve_level(
        self,
        level: LevelConfig,
        query: str,
        level_filter: FilterClause | QueryFilter | None,
        constraint_ids: list[str] | None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Query one level's retriever, then threshold, sort and cut its results."""
    def _stable_sort_and_limit(self, chunks: list[Chunk], limit: int) -> list[Chunk]:
        """Best score first, missing scores last, ties by ascending id; the first `limit` chunks."""
