# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval-parameter extraction from natural-language queries."""

from vexo_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor import (
    LMBasedRetrievalParameterExtractor,
)

__all__ = ['LMBasedRetrievalParameterExtractor']
