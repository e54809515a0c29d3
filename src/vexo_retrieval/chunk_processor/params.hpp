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

// What a step that reads its items more than once works on: an iterator's
// items in a new list (a second read of the iterator would find it spent),
// anything else itself.
inline nanobind::object read_once(nanobind::handle items) {
    if (vx::is_iterator(items)) return vx::to_list(items);
    return nanobind::borrow(items);
}

}  // namespace vexo_retrieval::chunk_processor
