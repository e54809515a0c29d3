// The chunk_processor package: re-exports the processors, the metadata merger
// and the merger functions.
#include "interop/interop.hpp"

namespace nb = nanobind;

VX_MODULE("vexo_retrieval.chunk_processor", true) {
    m.attr("__doc__") = "Chunk post-processing: duplicate removal and merging of neighbouring chunks.";
    struct From {
        const char* module;
        std::vector<const char*> names;
    };
    const From imports[] = {
        {"vexo_retrieval.chunk_processor.chunk_metadata_merger", {"ChunkMetadataMerger"}},
        {"vexo_retrieval.chunk_processor.dedupe_chunk_processor", {"DedupeChunkProcessor"}},
        {"vexo_retrieval.chunk_processor.mergers",
         {"concatenate", "merge_overlapping_strings", "pick_first", "pick_last"}},
        {"vexo_retrieval.chunk_processor.merging_chunk_processor", {"MergingChunkProcessor"}},
    };
    for (const From& f : imports) {
        nb::object mod = vx::import(f.module);
        for (const char* name : f.names) m.attr(name) = vx::getattr(mod, name);
    }
    nb::list all;
    for (const char* name : {"ChunkMetadataMerger", "DedupeChunkProcessor", "MergingChunkProcessor", "concatenate",
                             "merge_overlapping_strings", "pick_first", "pick_last"})
        all.append(nb::str(name));
    m.attr("__all__") = all;
}
