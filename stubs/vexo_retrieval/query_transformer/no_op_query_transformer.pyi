# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A query transformer that passes queries through unchanged."""

from typing import Any
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries


class NoOpQueryTransformer(BaseQueryTransformer):
    """Returns the query as a list, unchanged, without a language model."""
    def __init__(self, on_error: ErrorHandling = ...) -> None: ...
    async def _transform(self, query: Queries | dict[str, Queries]) -> list[str]:
        """A string as a one-item list, a dictionary's values, a list as it is."""
    @classmethod
    def from_lm_components(cls, *args: Any, **kwargs: Any) -> NoOpQueryTransformer:
        """A new transformer; the language-model arguments are ignored."""
