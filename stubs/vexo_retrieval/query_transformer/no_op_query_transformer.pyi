# Generated from the built extension by scripts/stubgen.py; do not edit.
"""A query transformer that passes queries through unchanged."""

from typing import Any, Literal
from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, ErrorHandling, Queries


class NoOpQueryTransformer(BaseQueryTransformer):
    """Returns the query as a list, unchanged, without a language model: a string as a one-item list, a list as the caller's own object, a dictionary as the list of its values (a list value stays one element, not flattened)."""
    def __init__(self, on_error: ErrorHandling | Literal['keep', 'empty', 'raise'] = ErrorHandling.RAISE) -> None:
        """A pass-through transformer under the given error policy.

        Args:
            on_error: What transform does when the transformation fails with an Exception:
                ErrorHandling.RAISE raises it again, KEEP returns the query itself as a list of strings,
                EMPTY an empty list; the plain strings "raise", "keep" and "empty" work the same. Defaults
                to RAISE. Not checked: any other value makes a failed transformation raise
                RetrievalValueError. The query's own checks and cancellation are never covered.
        """
    async def _transform(self, query: Queries | dict[str, Queries]) -> list[str]:
        """A string as a one-item list, a dictionary's values, a list as it is.

        Args:
            query: The query as transform let it through (the caller's own object): a string, a list of
                strings, or a dictionary of prompt variables.
        """
    @classmethod
    def from_lm_components(cls, *args: Any, **kwargs: Any) -> NoOpQueryTransformer:
        """A new transformer; the language-model arguments are ignored.

        Args:
            *args: Ignored (the model arguments of another transformer, say).
            **kwargs: Ignored.

        Returns:
            A new instance of the class it is called on, with `on_error` RAISE.
        """
