"""Data-store library of the vexo family: stores with vector, full-text, hybrid, SQL and graph capabilities."""

__version__ = "0.1.0"
