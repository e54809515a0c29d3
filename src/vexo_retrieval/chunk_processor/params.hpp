// The parameters that several chunk processors share, each declared once with
// its explanation.
#pragma once

#include "interop/interop.hpp"

namespace vexo_retrieval::chunk_processor {

// What a processor's `_process_chunks` hook receives.
inline vx::Param hook_chunks_param() {
    return vx::arg("chunks")
        .ann("list[Chunk]")
        .doc(
            "What process_chunks was given, the same object (an iterator's items in a new list), every item already "
            "checked to be a Chunk.");
}

}  // namespace vexo_retrieval::chunk_processor
