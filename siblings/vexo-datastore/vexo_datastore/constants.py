"""Constants of the data-store library."""

__all__ = ["DEFAULT_TOP_K", "DEFAULT_RRF_RANK_CONSTANT"]

DEFAULT_TOP_K = 10
"""Number of results a search returns when the caller sets no limit."""

DEFAULT_RRF_RANK_CONSTANT = 60
"""Rank constant of the reciprocal-rank fusion used by hybrid search."""
