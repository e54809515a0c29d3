# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Checks of the PII-aware retriever's fusion settings, and its entity filter."""

import vexo_datastore.core.filters.filter as F
from typing import Any
from vexo_datastore.core.filters.schema import FilterClause
from vexo_retrieval.exceptions import RetrievalValueError

METADATA_ENTITIES_FIELD: str
WEIGHTS_LEN: int
DEFAULT_WEIGHTS: list[float]
DEFAULT_TOP_K: int

def validate_weights(weights: list[float], logger: Any = None) -> list[float]:
    """Two positive, finite weights [filtered, semantic], as a new list; normalised to sum to 1 (with a warning through `logger`, when given) unless they already do.

    Args:
        weights: The fusion weights [filtered search, semantic search]: exactly 2, each above 0 and
            finite, also as read by float(), else RetrievalValueError (the count is checked first); a
            weight that cannot be compared with 0 raises the interpreter's TypeError.
        logger: Anything with a `warning(message)` method, told when the weights are normalised.
            Defaults to None: normalised without a word.

    Returns:
        A new list: the weights as they are when their sum (each read as a float) is within 1e-09 of
        1.0, else each read as a float and divided by the sum.
    """

def validate_retrieval_params(rank_constant: int, min_candidate: int) -> tuple[int, int]:
    """Both values, unchanged, once each is found to be a positive integer.

    Args:
        rank_constant: The fusion's rank constant: an int above 0 (True counts as 1; a float, even 60.0,
            does not), else RetrievalValueError. Checked first.
        min_candidate: The fewest results each search of the hybrid path asks for: an int above 0, else
            RetrievalValueError.

    Returns:
        (rank_constant, min_candidate), exactly as passed.
    """

def create_entity_filter(pii_entities: list[str], metadata_entities_field: str = 'metadata.entities') -> FilterClause:
    """The filter that holds for chunks whose entity list, at `metadata_entities_field`, holds any of the entities.

    Args:
        pii_entities: The entities (clear values); the filter holds for a chunk whose entity list holds
            any of them. Passed on unchecked, an empty list included.
        metadata_entities_field: The filter path of the entity list each chunk carries. Defaults to
            METADATA_ENTITIES_FIELD, "metadata.entities".

    Returns:
        The data store's clause F.any_(metadata_entities_field, pii_entities).
    """
