# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Coarse-to-fine retrieval through configured levels."""

from enum import StrEnum
from pydantic import BaseModel, ConfigDict, Field, SkipValidation, field_validator, model_validator
from typing import Any, Literal, Self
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
    """The level's name, under which its results are kept and which output_level names; unique within a configuration."""
    retriever: SkipValidation[BaseRetriever[list[Chunk]]]
    """The retriever this level queries, held as given and never validated."""
    top_k: int
    """How many results the level asks its retriever for and keeps after sorting; greater than 0."""
    filter_key: str
    """The field of this level's items that holds their parent's id in an earlier level: a constrained level filters on it. Required for every level, used only when constrained."""
    constrain_by: ConstraintMode | None = ...
    """Which earlier levels' ids constrain this level: "previous" (the level just before) or "all" (every earlier level), as a ConstraintMode or its value. Defaults to None: unconstrained, as the first level always is."""
    score_threshold: float | None = ...
    """The lowest score the level keeps, inclusive; a chunk without a score is dropped. Defaults to None: no threshold."""
    def __init__(
        self,
        *,
        name: str,
        retriever: SkipValidation[BaseRetriever[list[Chunk]]],
        top_k: int,
        filter_key: str,
        constrain_by: ConstraintMode | Literal['all', 'previous'] | None = None,
        score_threshold: float | None = None,
    ) -> None:
        """One level of a hierarchy.

        Args:
            name: The level's name, under which its results are kept and which output_level names; unique within a configuration.
            retriever: The retriever this level queries, held as given and never validated.
            top_k: How many results the level asks its retriever for and keeps after sorting; greater than 0.
            filter_key: The field of this level's items that holds their parent's id in an earlier level: a constrained level filters on it. Required for every level, used only when constrained.
            constrain_by: Which earlier levels' ids constrain this level: "previous" (the level just before) or "all" (every earlier level), as a ConstraintMode or its value. Defaults to None: unconstrained, as the first level always is.
            score_threshold: The lowest score the level keeps, inclusive; a chunk without a score is dropped. Defaults to None: no threshold.
        """
    @classmethod
    def validate_constrain_by(cls, value: ConstraintMode | str | None) -> ConstraintMode | None:
        """Turn a mode's value into its member; refuse anything else but None."""


class HierarchicalRetrieverConfig(BaseModel):
    """The levels of a hierarchical retriever, in order, and what it returns.

    Level names must be unique, and output_level, when given, must name a level; otherwise validate_config raises RetrievalValueError, which the constructor reports as pydantic's ValidationError (a ValueError) carrying its message. Without output_level the last level's results are returned; without final_top_k they stay as that level cut them.
    """
    levels: list[LevelConfig]
    """List of level configurations in order"""
    output_level: str | None = ...
    """Name of the level to output results from"""
    final_top_k: int | None = ...
    """Maximum number of final results to return"""
    def validate_config(self) -> Self:
        """Refuse duplicate level names and an output level that names no level."""


class HierarchicalRetriever(BaseRetriever[list[Chunk]]):
    """Retrieves level after level, each level restricted to what earlier levels found.

    `retrieve` is the base's, with this class's meaning: `top_k` and `threshold` are accepted and ignored, since each level asks its retriever for its own top_k and keeps its own score_threshold, and the result is cut only by the configuration's final_top_k. `query_filter` is combined with every level's constraint; the other keywords reach every level's retriever unchanged. A query of None raises RetrievalValueError; a level retriever's failure reaches the caller.
    """
    config: HierarchicalRetrieverConfig
    def __init__(self, config: HierarchicalRetrieverConfig) -> None:
        """Retrieve through the levels of `config`.

        Args:
            config: The levels and the output, held by reference and read afresh by every retrieval.
                Anything but a HierarchicalRetrieverConfig, a dict of its fields included, raises
                RetrievalTypeError.
        """
    async def _retrieve_single(self, query: str | None = None, **kwargs: Any) -> list[Chunk]:
        """Run the levels in order and return the output level's results. A constrained level left without ids ends the retrieval with an empty list.

        Args:
            query: The query every level's retriever receives; None raises RetrievalValueError before any
                level runs, an empty string is a query.
            **kwargs: `query_filter`, the caller's filter, combined with each level's constraint; `top_k`
                and `threshold`, ignored (the levels have their own); the rest reach every level's retriever
                unchanged.
        """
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
