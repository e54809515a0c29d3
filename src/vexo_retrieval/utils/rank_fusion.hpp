// Rank fusion over host objects, shared by the modules that fuse rankings.
#pragma once

#include "interop/interop.hpp"

namespace vexo_retrieval::utils {

namespace nb = nanobind;

// Whether the fused score is written into each returned item's `score`.
enum class Scores { Keep, Set };

// Weighted reciprocal rank fusion; see weighted_reciprocal_rank in rank_fusion.
nb::object weighted_reciprocal_rank(nb::handle doc_lists, nb::handle weights, nb::handle rank_constant, Scores scores);

// All items of the lists in order, the first of each id kept.
nb::object concat_unique(nb::handle lists);

}  // namespace vexo_retrieval::utils
