# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Merging of neighbouring chunks of one document into one chunk."""

from collections import deque
from typing import Callable
from vexo_core.constants import DefaultChunkMetadata
from vexo_core.schema import Chunk
from vexo_retrieval.chunk_processor.chunk_metadata_merger import ChunkMetadataMerger
from vexo_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor
from vexo_retrieval.chunk_processor.mergers import concatenate, merge_overlapping_strings, pick_first, pick_last
from vexo_retrieval.constants import DUPES_METADATA, MERGED_IDS_METADATA

NULL_CHUNK_ID: str


class MergingChunkProcessor(BaseChunkProcessor):
    """Merges chunks linked by their previous and next chunk ids into one chunk per group."""
    def __init__(
        self,
        prev_chunk_id_metadata: str = 'prev_chunk_id',
        next_chunk_id_metadata: str = 'next_chunk_id',
        id_merger_func: Callable[[list[str]], str] = ...,
        content_merger_func: Callable[[list[str]], str] = ...,
        metadata_merger: ChunkMetadataMerger | None = None,
    ) -> None: ...
    async def _process_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """The merged chunks: one per group of linked chunks, less those other merged chunks cover."""
    def _flatten_dupe_chunks(self, chunks: list[Chunk]) -> tuple[list[Chunk], list[list[str]]]:
        """The chunks with their recorded duplicates as chunks of their own, and the duplicate groups."""
    def _gather_chunk_group(
        self,
        starting_chunk: Chunk,
        chunk_map: dict[str, Chunk],
        processed_ids: set[str],
    ) -> list[Chunk]:
        """The starting chunk and every unclaimed chunk its links reach."""
    def _merge_chunk_group(self, chunk_group: list[Chunk]) -> Chunk:
        """One new chunk from a group."""
    def _sort_chunk_group(self, chunk_group: list[Chunk]) -> list[Chunk]:
        """The group's members in link order."""
    def _remove_covered_chunks(self, chunks: list[Chunk], dupe_groups: list[list[str]]) -> list[Chunk]:
        """The merged chunks whose content no larger merged chunk already carries."""
    def _process_adjacent_chunk(
        self,
        remaining_ids: set[str],
        sorted_chunks: deque[Chunk],
        chunk_map: dict[str, Chunk],
        target_id: str,
        is_prev: bool = True,
    ) -> tuple[set[str], deque[Chunk], str]:
        """Places the chunk a walk reaches and gives the walk's next target."""
    def _get_adjacent_chunk_ids(self, chunk: Chunk) -> set[str]:
        """The chunk's previous and next ids, as a set."""
    def _get_adjacent_chunk_id(self, chunk: Chunk, is_prev: bool = True) -> str:
        """The chunk's previous id, or its next id; "-" when absent."""
