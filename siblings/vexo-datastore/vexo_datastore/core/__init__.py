"""Core of the data-store library."""
