// The signatures of a PII resolver's two operations, each parameter explained
// once for the abstract resolver and every resolver of ours.
#pragma once

#include <vector>

#include "interop/interop.hpp"

namespace vexo_retrieval::retriever::pii {

namespace nb = nanobind;

inline std::vector<vx::Param> process_query_params() {
    return {"self", vx::arg("query").ann("str").doc("The caller's query text."),
            vx::arg("pii_map").ann("dict[str, str]").doc("The caller's map from entity (clear text) to token."),
            vx::arg("is_masked", false)
                .ann("bool")
                .doc("True when the query already carries tokens in place of personal data: it is then searched "
                     "as it is. Defaults to False."),
            vx::returns("AnonymizationResult")
                .doc("The text to search with, and the entities to restrict the search to, named also for a "
                     "masked query (without them the entity-filtered search never runs).")};
}

inline std::vector<vx::Param> deanonymize_chunk_params() {
    return {"self",
            vx::arg("chunk").ann("Chunk").doc(
                "A retrieved chunk: its content may carry tokens, and its metadata its own map from token to "
                "entity."),
            vx::returns("Chunk").doc("The chunk with its personal data restored: the same object or a new one.")};
}

}  // namespace vexo_retrieval::retriever::pii
