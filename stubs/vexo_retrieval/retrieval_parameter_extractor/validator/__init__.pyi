# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Validation schema for retrieval parameter extractor."""
