#include "core/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vexo::core {

std::vector<std::size_t> order_by_score_desc(std::span<const double> scores) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return scores[b] < scores[a]; });
    return order;
}

bool any_nan(std::span<const double> scores) {
    return std::any_of(scores.begin(), scores.end(), [](double s) { return std::isnan(s); });
}

}  // namespace vexo::core
