# Generated from the built extension by scripts/stubgen.py; do not edit.
"""PII Resolver package for handling Personally Identifiable Information in retrievals."""

from vexo_retrieval.retriever.pii_resolver.base import AnonymizationResult
from vexo_retrieval.retriever.pii_resolver.metadata_pii_resolver import MetadataPIIResolver

__all__ = ['MetadataPIIResolver', 'AnonymizationResult']
