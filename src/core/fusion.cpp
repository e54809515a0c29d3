#include "core/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vexo::core {

namespace {

// Maps a double to an unsigned key whose ascending order is the double's
// descending order; -0.0 and 0.0 map alike, as they compare equal.
std::uint64_t descending_key(double d) {
    d += 0.0;  // -0.0 becomes 0.0
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    bits = (bits & 0x8000000000000000ULL) ? ~bits : bits | 0x8000000000000000ULL;  // ascending
    return ~bits;
}

}  // namespace

std::vector<std::size_t> order_by_score_desc(std::span<const double> scores) {
    // A stable LSD radix sort on 11-bit digits: linear, and equal scores keep
    // their index order by construction. Digits on which all keys agree are skipped.
    const std::size_t n = scores.size();
    std::vector<std::uint64_t> keys(n), keys_tmp(n);
    std::vector<std::size_t> order(n), order_tmp(n);
    std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = descending_key(scores[i]);
        order[i] = i;
        all_or |= keys[i];
        all_and &= keys[i];
    }
    constexpr unsigned kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::vector<std::size_t> count(kBuckets);
    for (unsigned shift = 0; shift < 64; shift += kBits) {
        const std::uint64_t mask = (kBuckets - 1) << shift;
        if ((all_or & mask) == (all_and & mask)) continue;  // every key has this digit
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++count[(keys[i] >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (std::size_t& c : count) sum += std::exchange(c, sum);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t pos = count[(keys[i] >> shift) & (kBuckets - 1)]++;
            keys_tmp[pos] = keys[i];
            order_tmp[pos] = order[i];
        }
        keys.swap(keys_tmp);
        order.swap(order_tmp);
    }
    return order;
}

bool any_nan(std::span<const double> scores) {
    return std::any_of(scores.begin(), scores.end(), [](double s) { return std::isnan(s); });
}

}  // namespace vexo::core
