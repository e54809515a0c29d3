# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Schema utilities of the retrieval components."""

from vexo_retrieval.schema.media_utils import get_image_metadata, get_media_metadata

__all__ = ['get_image_metadata', 'get_media_metadata']
