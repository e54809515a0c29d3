// The chunk_processor package: re-exports the processors, the metadata merger
// and the merger functions.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.chunk_processor") {
    m.attr("__doc__") = "Chunk post-processing: duplicate removal and merging of neighbouring chunks.";
    vx::reexport_all(m, "vexo_retrieval.chunk_processor.chunk_metadata_merger", {"ChunkMetadataMerger"});
    vx::reexport_all(m, "vexo_retrieval.chunk_processor.dedupe_chunk_processor", {"DedupeChunkProcessor"});
    vx::reexport_all(m, "vexo_retrieval.chunk_processor.merging_chunk_processor", {"MergingChunkProcessor"});
    vx::reexport_all(m, "vexo_retrieval.chunk_processor.mergers",
                     {"concatenate", "merge_overlapping_strings", "pick_first", "pick_last"});
}
