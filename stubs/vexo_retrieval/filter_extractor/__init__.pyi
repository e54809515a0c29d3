# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Filter extraction from natural-language queries."""

from vexo_retrieval.filter_extractor.lm_filter_extractor import LMFilterExtractor
from vexo_retrieval.filter_extractor.rule_based_filter_extractor import RuleBasedFilterExtractor
from vexo_retrieval.filter_extractor.schema import (
    ExtractorRule,
    FieldDescriptor,
    FieldExtractionRule,
    FieldKey,
    FilterExtractionResult,
    MetadataCatalog,
    RuleBasedFilterConfig,
)

__all__ = [
    'ExtractorRule',
    'FieldDescriptor',
    'FieldExtractionRule',
    'FieldKey',
    'FilterExtractionResult',
    'LMFilterExtractor',
    'MetadataCatalog',
    'RuleBasedFilterConfig',
    'RuleBasedFilterExtractor',
]
