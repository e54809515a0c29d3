# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Deprecated media metadata accessors."""

from logging import Logger
from typing import Literal
from vexo_core.logging import LoggerManager
from vexo_core.schema import Chunk
from vexo_core.schema.multimodal import Media, MediaType
from warnings import deprecated

_logger: Logger

@deprecated(
    'get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from vexo_core.schema.chunk instead.'
)
def get_media_metadata(
    chunk: Chunk,
    media_type: MediaType | Literal['image', 'audio', 'video', 'document'] | None = None,
) -> list[Media]:
    """Deprecated: use Chunk.get_media_metadata.

    Logs a deprecation warning on every call; removed in v0.7.

    Args:
        chunk: The chunk whose media metadata is read.
        media_type: Only the entries of this media type. Defaults to None: every entry.

    Returns:
        What `chunk.get_media_metadata(media_type)` gives.
    """

@deprecated(
    'get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from vexo_core.schema.chunk instead with media_type=MediaType.IMAGE.'
)
def get_image_metadata(chunk: Chunk) -> list[Media]:
    """Deprecated: use Chunk.get_media_metadata with MediaType.IMAGE.

    Logs a deprecation warning on every call; removed in v0.7.

    Args:
        chunk: The chunk whose image metadata is read.

    Returns:
        What `chunk.get_media_metadata(MediaType.IMAGE)` gives.
    """
