# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Modules concerning the SQL retrievers used in Gen AI applications."""

from vexo_retrieval.retriever.sql_retriever.basic_sql_retriever import BasicSQLRetriever

__all__ = ['BasicSQLRetriever']
