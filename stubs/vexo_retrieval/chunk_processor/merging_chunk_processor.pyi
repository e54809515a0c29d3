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
    """Merges chunks linked by their previous and next chunk ids into one chunk per group.

    Every chunk `process_chunks` returns is new, a group of one included, with only id, content and metadata: retrieval scores do not survive. The caller's chunks are not changed.
    """
    prev_chunk_id_metadata: str
    next_chunk_id_metadata: str
    id_merger_func: Callable[[list[str]], str]
    content_merger_func: Callable[[list[str]], str]
    metadata_merger: ChunkMetadataMerger
    def __init__(
        self,
        prev_chunk_id_metadata: str = 'prev_chunk_id',
        next_chunk_id_metadata: str = 'next_chunk_id',
        id_merger_func: Callable[[list[str]], str] = ...,
        content_merger_func: Callable[[list[str]], str] = ...,
        metadata_merger: ChunkMetadataMerger | None = None,
    ) -> None:
        """Merge chunks linked through the two neighbour-id keys, with these merger functions.

        Args:
            prev_chunk_id_metadata: The metadata key under which a chunk holds its previous neighbour's id;
                a chunk without it has none. Defaults to the core library's
                DefaultChunkMetadata.PREV_CHUNK_ID.
            next_chunk_id_metadata: The metadata key under which a chunk holds its next neighbour's id; a
                chunk without it has none. Defaults to the core library's
                DefaultChunkMetadata.NEXT_CHUNK_ID.
            id_merger_func: Makes a merged chunk's id from its members' ids, in link order. Defaults to one
                concatenate("-") function shared by every processor: the ids joined by "-", so a group of
                one keeps its id.
            content_merger_func: Makes a merged chunk's content from its members' contents, in link order.
                Defaults to one merge_overlapping_strings("\\n") function shared by every processor: shared
                leading lines and the overlaps between neighbours kept once, the pieces stripped and joined
                by line feeds.
            metadata_merger: Its merge() makes a merged chunk's metadata from its members' metadata, in link
                order; "merged_ids" is then set to the members' ids. Defaults to None, as does any false
                value: a new ChunkMetadataMerger for this processor whose previous-id key takes the first
                member's value and whose next-id key takes the last one's.
        """
    async def _process_chunks(self, chunks: list[Chunk]) -> list[Chunk]:
        """The merged chunks: one per group of linked chunks, less those other merged chunks cover.

        Args:
            chunks: What process_chunks was given, the same object (an iterator's items in a new list),
                every item already checked to be a Chunk.

        Returns:
            New chunks, one per group in the order the groups start, each with only id, content and metadata
            (no score); the caller's chunks are not changed.
        """
    def _flatten_dupe_chunks(self, chunks: list[Chunk]) -> tuple[list[Chunk], list[list[str]]]:
        """The chunks with their recorded duplicates as chunks of their own, and the duplicate groups.

        Args:
            chunks: The chunks, some with a "dupes" record.
        """
    def _gather_chunk_group(
        self,
        starting_chunk: Chunk,
        chunk_map: dict[str, Chunk],
        processed_ids: set[str],
    ) -> list[Chunk]:
        """The starting chunk and every unclaimed chunk its links reach.

        Args:
            starting_chunk: The chunk that starts the group.
            chunk_map: The chunk each id names.
            processed_ids: The ids already in a group, this one's added in place; a chunk whose id is there
                is not taken.
        """
    def _merge_chunk_group(self, chunk_group: list[Chunk]) -> Chunk:
        """One new chunk from a group.

        Args:
            chunk_group: A group as _gather_chunk_group returns it, the chunk that started it first.
        """
    def _sort_chunk_group(self, chunk_group: list[Chunk]) -> list[Chunk]:
        """The group's members in link order.

        Args:
            chunk_group: A group as _gather_chunk_group returns it, the chunk that started it first.
        """
    def _remove_covered_chunks(self, chunks: list[Chunk], dupe_groups: list[list[str]]) -> list[Chunk]:
        """The merged chunks whose content no larger merged chunk already carries.

        Args:
            chunks: The merged chunks, in merged order, each with "merged_ids".
            dupe_groups: Per original chunk: its id, then the ids of the duplicates folded into it.
        """
    def _process_adjacent_chunk(
        self,
        remaining_ids: set[str],
        sorted_chunks: deque[Chunk],
        chunk_map: dict[str, Chunk],
        target_id: str | None,
        is_prev: bool = True,
    ) -> tuple[set[str], deque[Chunk], str | None]:
        """Places the chunk a walk reaches and gives the walk's next target.

        Args:
            remaining_ids: The ids not yet placed; changed in place.
            sorted_chunks: The chain so far; changed in place.
            chunk_map: The chunk each id names.
            target_id: The id the walk reached; "-" ends it.
            is_prev: True (the default) for the previous side, false for the next side.
        """
    def _get_adjacent_chunk_ids(self, chunk: Chunk) -> set[str | None]:
        """The chunk's previous and next ids, as a set.

        Args:
            chunk: The chunk whose neighbour ids are read.
        """
    def _get_adjacent_chunk_id(self, chunk: Chunk, is_prev: bool = True) -> str | None:
        """The chunk's previous id, or its next id; "-" when absent.

        Args:
            chunk: The chunk whose neighbour ids are read.
            is_prev: True (the default) for the previous side, false for the next side.
        """
