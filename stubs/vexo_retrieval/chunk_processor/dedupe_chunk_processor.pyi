# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Removal of chunks with repeated ids or repeated content."""

from hashlib import sha256
from vexo_core.schema import Chunk
from vexo_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vexo_retrieval.constants import DUPES_METADATA


class DedupeChunkProcessor(BaseChunkProcessor):
    """Removes chunks whose id or content an earlier chunk already has. A repeated id is dropped unrecorded; a new id with repeated content is recorded under the "dupes" metadata of the chunk that first had that content.

    `process_chunks` returns a new list in order of first appearance: a kept chunk that absorbed no duplicate is the caller's object; one that did is a new Chunk with its id, content and score and a copy of its metadata carrying "dupes". The caller's chunks are not changed.
    """
    async def _process_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """The chunks unique by id and by content, in order of first appearance.

        Args:
            chunks: What process_chunks was given, the same object (an iterator's items in a new list),
                every item already checked to be a Chunk.

        Returns:
            A new list, in order of first appearance: a kept chunk that absorbed no duplicate is the
            caller's object; one that did is a new Chunk with its id, content and score and a copy of its
            metadata whose "dupes" maps each duplicate's id to that duplicate's metadata.
        """
