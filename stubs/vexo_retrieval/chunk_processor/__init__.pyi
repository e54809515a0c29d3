# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Chunk post-processing: duplicate removal and merging of neighbouring chunks."""

from vexo_retrieval.chunk_processor.chunk_metadata_merger import ChunkMetadataMerger
from vexo_retrieval.chunk_processor.dedupe_chunk_processor import DedupeChunkProcessor
from vexo_retrieval.chunk_processor.mergers import concatenate, merge_overlapping_strings, pick_first, pick_last
from vexo_retrieval.chunk_processor.merging_chunk_processor import MergingChunkProcessor

__all__ = [
    'ChunkMetadataMerger',
    'DedupeChunkProcessor',
    'MergingChunkProcessor',
    'concatenate',
    'merge_overlapping_strings',
    'pick_first',
    'pick_last',
]
