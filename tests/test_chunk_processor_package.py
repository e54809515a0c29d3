"""The chunk-processor package surface (vexo_retrieval.chunk_processor)."""

from __future__ import annotations


ALL = [
    "ChunkMetadataMerger",
    "DedupeChunkProcessor",
    "MergingChunkProcessor",
    "concatenate",
    "merge_overlapping_strings",
    "pick_first",
    "pick_last",
]


def test_package_surface(run_py_json):
    out = run_py_json(
        """
        import json, sys
        import vexo_retrieval
        root_only = 'vexo_retrieval.chunk_processor' not in sys.modules
        import vexo_retrieval.chunk_processor.dedupe_chunk_processor
        loaded = sorted(m for m in sys.modules if m.startswith('vexo_retrieval.chunk_processor'))
        ns = {}
        exec('from vexo_retrieval.chunk_processor import *', ns)
        try:
            from vexo_retrieval.chunk_processor import BaseChunkProcessor
            base_error = None
        except ImportError as e:
            base_error = type(e).__name__
        from vexo_retrieval.chunk_processor.chunk_processor import BaseChunkProcessor as B
        import vexo_retrieval.chunk_processor as p
        print(json.dumps({
            "root_only": root_only,
            "loaded": loaded,
            "star": sorted(k for k in ns if k != '__builtins__'),
            "all": p.__all__,
            "base_error": base_error,
            "base": B.__qualname__,
            "null": p.merging_chunk_processor.NULL_CHUNK_ID,
        }))
        """
    )
    assert out["root_only"] is True
    assert out["loaded"] == [
        "vexo_retrieval.chunk_processor",
        "vexo_retrieval.chunk_processor.chunk_metadata_merger",
        "vexo_retrieval.chunk_processor.chunk_processor",
        "vexo_retrieval.chunk_processor.dedupe_chunk_processor",
        "vexo_retrieval.chunk_processor.mergers",
        "vexo_retrieval.chunk_processor.merging_chunk_processor",
    ]
    assert out["star"] == sorted(ALL) and out["all"] == ALL
    assert out["base_error"] == "ImportError" and out["base"] == "BaseChunkProcessor"
    assert out["null"] == "-"


def test_done_check_line(run_py):
    out = run_py('import vexo_retrieval.chunk_processor as p; print(p.__all__)')
    assert out == f"{ALL!r}\n"
