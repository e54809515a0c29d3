"""Constants shared across the vexo family."""

from __future__ import annotations

__all__ = ["DefaultChunkMetadata"]


class DefaultChunkMetadata:
    """Default metadata keys that chunkers write and post-processors read."""

    PREV_CHUNK_ID = "prev_chunk_id"
    """Id of the previous chunk of the same document."""

    NEXT_CHUNK_ID = "next_chunk_id"
    """Id of the next chunk of the same document."""

    MEDIA = "media"
    """List of media entries (``Media`` records or mappings) attached to a chunk."""
