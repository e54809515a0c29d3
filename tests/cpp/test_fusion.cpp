/*
 * Tests the intern table that maps keys to first-occurrence indices, plus the fusion helpers:
 * stable descending score order, rrf_term and NaN detection. Interner pairs an InternTable with a
 * key vector. The table holds indices and asks an equality callback to compare them with the key,
 * and Interner appends the key only when find_or_insert reports an insert, so index i names
 * keys[i]. The worked example interns the entries of two ranked lists, sums rrf_term into one
 * score per index and orders the scores.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/fusion.hpp"
#include "core/intern_table.hpp"

using vexo::core::InternTable;

namespace {

// Interns strings with std::hash, the way the binding interns host ids.
struct Interner {
    InternTable table;
    std::vector<std::string> keys;
    // The hash is passed in separately so tests can force collisions; equality is judged on
    // keys[i], where the strings live.
    std::size_t operator()(const std::string& k, std::uint64_t h) {
        auto r = table.find_or_insert(h, [&](std::size_t i) { return keys[i] == k; });
        if (r.inserted) keys.push_back(k);
        return r.index;
    }
    std::size_t operator()(const std::string& k) { return (*this)(k, std::hash<std::string>{}(k)); }
};

}  // namespace

TEST(intern_table_gives_first_occurrence_indices) {
    Interner in;
    // Indices follow first appearance: "b" gets 0 and "a" gets 1, and a repeat returns the old
    // index without growing the table.
    CHECK(in("b") == 0);
    CHECK(in("a") == 1);
    CHECK(in("b") == 0);
    CHECK(in("c") == 2);
    CHECK(in.table.size() == 3);
}

TEST(intern_table_survives_full_collisions_and_growth) {
    // Every key shares one hash: equality alone must tell them apart.
    Interner in;
    // All 2000 keys share hash 42, so only equality separates them while the table grows; the
    // second loop finds each key at its first index.
    for (int i = 0; i < 2000; ++i) CHECK(in(std::to_string(i), 42) == static_cast<std::size_t>(i));
    for (int i = 0; i < 2000; ++i) CHECK(in(std::to_string(i), 42) == static_cast<std::size_t>(i));
    // find does not insert, and on a miss it returns kEmpty.
    CHECK(in.table.find(42, [&](std::size_t i) { return in.keys[i] == "nope"; }) == InternTable::kEmpty);
}

TEST(intern_table_equal_may_throw_without_damage) {
    Interner in;
    in("x", 7);
    bool threw = false;
    try {
        // The throwing comparison aborts the call; afterwards the table still holds one entry, and
        // "x" is found again at 0.
        in.table.find_or_insert(7, [](std::size_t) -> bool { throw 1; });
    } catch (int) {
        threw = true;
    }
    CHECK(threw);
    CHECK(in.table.size() == 1);
    CHECK(in("x", 7) == 0);
}

TEST(intern_table_equal_may_insert_into_the_same_table) {
    // A comparison that interns other keys (growing the table under the probe)
    // must neither lose a key nor answer from stale slots.
    Interner in;
    for (int i = 0; i < 6; ++i) in(std::to_string(i), 42);
    int reentries = 0;
    auto probe = [&](const std::string& k) {
        // For its first 40 calls, the comparison interns a new key with the same hash, which can
        // grow the table in the middle of this probe.
        auto r = in.table.find_or_insert(42, [&](std::size_t i) {
            if (reentries < 40) {
                ++reentries;
                in("inner" + std::to_string(reentries), 42);
            }
            return in.keys[i] == k;
        });
        // The outer key is appended after all inner keys, and the check below expects its index to
        // come after theirs.
        if (r.inserted) in.keys.push_back(k);
        return r.index;
    };
    CHECK(probe("3") == 3);
    CHECK(probe("new") == in.keys.size() - 1);
    CHECK(in.keys.back() == "new");
    CHECK(reentries == 40);
    for (std::size_t i = 0; i < in.keys.size(); ++i) CHECK(in(in.keys[i], 42) == i);
    CHECK(in.table.size() == in.keys.size());
}

TEST(order_is_descending_and_stable) {
    std::vector<double> s{0.1, 0.3, 0.1, 0.3, 0.2};
    auto o = vexo::core::order_by_score_desc(s);
    // Ties keep index order: 0.3 at 1 and 3, then 0.2 at 4, then 0.1 at 0 and 2.
    CHECK((o == std::vector<std::size_t>{1, 3, 4, 0, 2}));
    CHECK(vexo::core::order_by_score_desc(std::vector<double>{}).empty());
}

TEST(order_matches_a_stable_comparison_sort) {
    // Signs, zeros of both signs, infinities, subnormals and many ties.
    const double pool[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.5,
                           1e-310,
                           -1e-310,
                           1e300,
                           -1e300,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           0.016393442622950821,
                           0.016129032258064516};
    std::uint64_t state = 12345;
    for (int round = 0; round < 300; ++round) {
        std::vector<double> s(static_cast<std::size_t>(round % 97));
        for (double& x : s) {
            // A linear congruential step; the bits left after the shift select the pool entry.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            x = pool[(state >> 33) % (sizeof pool / sizeof pool[0])];
        }
        std::vector<std::size_t> expected(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) expected[i] = i;
        // In this reference, 0.0 and -0.0 compare equal, so they tie and keep index order, as
        // equal values do.
        std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) { return s[b] < s[a]; });
        CHECK(vexo::core::order_by_score_desc(s) == expected);
    }
}

TEST(worked_example_of_weighted_rrf) {
    // [a, b] weight 0.7 and [b, c] weight 0.3 with rank constant 60.
    Interner in;
    std::vector<double> score(3, 0.0);
    const std::vector<std::vector<std::string>> lists{{"a", "b"}, {"b", "c"}};
    const double weights[] = {0.7, 0.3};
    for (std::size_t l = 0; l < lists.size(); ++l)
        for (std::size_t p = 0; p < lists[l].size(); ++p)
            score[in(lists[l][p])] += vexo::core::rrf_term(weights[l], p + 1, 60.0);
    auto o = vexo::core::order_by_score_desc(score);
    CHECK((o == std::vector<std::size_t>{1, 0, 2}));
    CHECK(std::fabs(score[1] - 0.0162084) < 1e-7);
    CHECK(std::fabs(score[0] - 0.0114754) < 1e-7);
    CHECK(std::fabs(score[2] - 0.0048387) < 1e-7);
    // b is second in the first list and first in the second: 0.7/62 + 0.3/61 ≈ 0.0162084. a gets
    // 0.7/61 ≈ 0.0114754, and c gets 0.3/62 ≈ 0.0048387. The exact comparison needs the terms
    // added from 0.0 in list order, which is what the loop does.
    CHECK(score[1] == 0.0 + 0.7 / 62.0 + 0.3 / 61.0);
}

TEST(nan_is_detected) {
    CHECK(!vexo::core::any_nan(std::vector<double>{1.0, -2.0}));
    CHECK(vexo::core::any_nan(std::vector<double>{1.0, std::numeric_limits<double>::quiet_NaN()}));
}
