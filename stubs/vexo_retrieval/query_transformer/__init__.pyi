# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Modules concerning the query transformers used in Gen AI applications."""

from vexo_retrieval.query_transformer.many_to_one_query_transformer import ManyToOneQueryTransformer
from vexo_retrieval.query_transformer.no_op_query_transformer import NoOpQueryTransformer
from vexo_retrieval.query_transformer.one_to_many_query_transformer import OneToManyQueryTransformer
from vexo_retrieval.query_transformer.one_to_one_query_transformer import OneToOneQueryTransformer

__all__ = ['NoOpQueryTransformer', 'OneToManyQueryTransformer', 'OneToOneQueryTransformer', 'ManyToOneQueryTransformer']
