# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Deprecated media metadata accessors."""

from logging import Logger
from vexo_core.logging import LoggerManager as LoggerManager
from vexo_core.schema import Chunk as Chunk
from vexo_core.schema.multimodal import Media as Media, MediaType as MediaType

_logger: Logger

def get_media_metadata(chunk: Chunk, media_type: MediaType | None = ...) -> list[Media]:
    """Deprecated: use Chunk.get_media_metadata."""

def get_image_metadata(chunk: Chunk) -> list[Media]:
    """Deprecated: use Chunk.get_media_metadata with MediaType.IMAGE."""
