# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Utility modules of the retrieval components."""

from vexo_retrieval.utils.fusion import (
    FUSION_REGISTRY,
    FusionCallable,
    concat_fusion,
    passthrough_fusion,
    resolve_fusion_fn,
    rrf_fusion,
)
from vexo_retrieval.utils.rank_fusion import Fuseable, FuseableT, weighted_reciprocal_rank
from vexo_retrieval.utils.sql_utils import format_sql_query, validate_query

__all__ = [
    'FUSION_REGISTRY',
    'Fuseable',
    'FuseableT',
    'FusionCallable',
    'concat_fusion',
    'format_sql_query',
    'passthrough_fusion',
    'resolve_fusion_fn',
    'rrf_fusion',
    'validate_query',
    'weighted_reciprocal_rank',
]
