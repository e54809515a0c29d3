# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Checks of the PII-aware retriever's fusion settings, and its entity filter."""

import vexo_datastore.core.filters.filter as F
import math
from typing import Any
from vexo_datastore.core.filters.schema import FilterClause
from vexo_retrieval.exceptions import RetrievalValueError

METADATA_ENTITIES_FIELD: str
WEIGHTS_LEN: int
DEFAULT_WEIGHTS: list[float]
DEFAULT_TOP_K: int

def validate_weights(weights: list[float], logger: Any = None) -> list[float]:
    """Two positive, finite weights [filtered, semantic], as a new list; normalised to sum to 1 (with a warning through `logger`, when given) unless they already do."""

def validate_retrieval_params(rank_constant: int, min_candidate: int) -> tuple[int, int]:
    """Both values, unchanged, once each is found to be a positive integer."""

def create_entity_filter(pii_entities: list[str], metadata_entities_field: str = 'metadata.entities') -> FilterClause:
    """The filter that holds for chunks whose entity list, at `metadata_entities_field`, holds any of the entities."""
