// Rank fusion over dense item indices.
//
// Callers intern item identities into 0..n-1 in first-occurrence order (see
// InternTable); these routines only accumulate and order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vexo::core {

// The reciprocal-rank term of one occurrence: weight / (position + rank_constant),
// position counted from 1.
inline double rrf_term(double weight, std::size_t position, double rank_constant) {
    return weight / (static_cast<double>(position) + rank_constant);
}

// Indices 0..scores.size()-1 ordered by descending score; equal scores keep
// ascending index order (a stable sort of first-occurrence order). Scores must
// not be NaN (see any_nan).
std::vector<std::size_t> order_by_score_desc(std::span<const double> scores);

// True when any score is NaN: such scores have no total order, and callers
// then leave the ordering to the host's own sort.
bool any_nan(std::span<const double> scores);

}  // namespace vexo::core
