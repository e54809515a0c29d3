// Grouping, ordering and covered-chunk removal on interned chunk ids.
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/chains.hpp"

using vexo::core::group_linked_items;
using vexo::core::IndexLists;
using vexo::core::LinkedItem;
using vexo::core::no_id;
using vexo::core::order_group;
using vexo::core::retained_merged_chunks;

namespace {

using Names = std::vector<std::string>;

// A chunk as the processor sees it: id, neighbour entries ("-" for none) and
// the duplicates folded into it, each with its own recorded neighbours.
struct Chunk {
    std::string id;
    std::string prev = "-";
    std::string next = "-";
    std::vector<Chunk> dupes = {};
};

// The whole road in the interned domain: duplicates flattened in front of
// their carrier, ids interned in order of appearance, neighbour names that
// match no chunk (and "-") dropped, groups formed and ordered, covered
// merged chunks removed.
struct Road {
    std::vector<std::string> names;
    std::map<std::string, std::uint32_t> key;
    std::vector<LinkedItem> items;
    IndexLists dupe_groups;
    std::vector<Names> merged;  // ids of each merged chunk, in merged order
    std::vector<Names> kept;    // the merged chunks that survive

    explicit Road(const std::vector<Chunk>& chunks) {
        std::vector<const Chunk*> flat;
        for (const auto& c : chunks) {
            for (const auto& d : c.dupes) flat.push_back(&d);
            flat.push_back(&c);
        }
        for (const Chunk* c : flat) intern(c->id);
        for (const Chunk* c : flat) items.push_back({key.at(c->id), link(c->prev), link(c->next)});
        for (const auto& c : chunks) {
            // The carrier's own id leads its duplicate group.
            std::vector<std::uint32_t> group = {key.at(c.id)};
            for (const auto& d : c.dupes) group.push_back(key.at(d.id));
            dupe_groups.add_list(group);
        }
        const IndexLists groups = group_linked_items(items);
        IndexLists merged_ids;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            Names ids;
            for (const std::uint32_t pos : groups[g]) {
                merged_ids.push(items[pos].id);
                ids.push_back(names[items[pos].id]);
            }
            merged_ids.close_list();
            merged.push_back(ids);
        }
        for (const std::uint32_t c : retained_merged_chunks(merged_ids, dupe_groups, {}, names.size())) {
            kept.push_back(merged[c]);
        }
    }

    void intern(const std::string& name) {
        if (key.emplace(name, static_cast<std::uint32_t>(names.size())).second) names.push_back(name);
    }
    std::uint32_t link(const std::string& name) const {
        if (name == "-") return no_id;
        auto it = key.find(name);
        return it == key.end() ? no_id : it->second;
    }
};

// Every item lands in exactly one group, or is a repeat of an id that is
// placed elsewhere.
bool each_id_once(const std::vector<LinkedItem>& items, const IndexLists& groups) {
    std::vector<int> seen_id(items.size(), 0);
    std::vector<int> seen_pos(items.size(), 0);
    for (const std::uint32_t pos : groups.values()) {
        if (pos >= items.size() || seen_pos[pos]++ || seen_id[items[pos].id]++) return false;
    }
    for (const auto& item : items) {
        if (!seen_id[item.id]) return false;
    }
    return true;
}

// A plain transcription of grouping and ordering with sets and a deque,
// which reports the groups where the two walks stop before every member
// is placed (there the plain rule would never finish).
struct OracleGroup {
    std::vector<std::uint32_t> members;  // gathered, start first
    std::vector<std::uint32_t> ordered;  // what the walks placed
    bool stalled = false;
};

std::vector<OracleGroup> oracle_groups(const std::vector<LinkedItem>& items) {
    std::map<std::uint32_t, std::uint32_t> chunk_map;
    for (std::uint32_t i = 0; i < items.size(); ++i) chunk_map[items[i].id] = i;
    auto adjacent = [&](std::uint32_t pos) {
        std::set<std::uint32_t> ids = {items[pos].prev, items[pos].next};
        ids.erase(no_id);
        return ids;
    };
    std::set<std::uint32_t> processed;
    std::vector<OracleGroup> out;
    for (std::uint32_t i = 0; i < items.size(); ++i) {
        if (processed.count(items[i].id)) continue;
        OracleGroup g;
        processed.insert(items[i].id);
        g.members.push_back(i);
        std::set<std::uint32_t> frontier = adjacent(i);
        while (!frontier.empty()) {
            std::set<std::uint32_t> next_frontier;
            for (const std::uint32_t id : frontier) {
                if (processed.count(id) || !chunk_map.count(id)) continue;
                const std::uint32_t pos = chunk_map[id];
                processed.insert(id);
                g.members.push_back(pos);
                for (const std::uint32_t a : adjacent(pos)) next_frontier.insert(a);
            }
            frontier.clear();
            for (const std::uint32_t id : next_frontier) {
                if (!processed.count(id)) frontier.insert(id);
            }
        }
        std::map<std::uint32_t, std::uint32_t> member_of;
        std::set<std::uint32_t> remaining;
        for (const std::uint32_t pos : g.members) {
            member_of[items[pos].id] = pos;
            remaining.insert(items[pos].id);
        }
        remaining.erase(items[i].id);
        std::deque<std::uint32_t> sorted = {i};
        std::uint32_t target_prev = items[i].prev, target_next = items[i].next;
        auto step = [&](std::uint32_t target, bool is_prev) -> std::uint32_t {
            if (target == no_id || !remaining.count(target)) return no_id;
            const std::uint32_t pos = member_of[target];
            remaining.erase(target);
            if (is_prev) {
                sorted.push_front(pos);
                return items[pos].prev;
            }
            sorted.push_back(pos);
            return items[pos].next;
        };
        while (!remaining.empty()) {
            if (target_prev == no_id && target_next == no_id) {
                g.stalled = true;
                break;
            }
            target_prev = step(target_prev, true);
            target_next = step(target_next, false);
        }
        g.ordered.assign(sorted.begin(), sorted.end());
        out.push_back(g);
    }
    return out;
}

std::vector<std::uint32_t> oracle_retained(const std::vector<std::vector<std::uint32_t>>& merged,
                                           const std::vector<std::vector<std::uint32_t>>& groups,
                                           const std::vector<std::uint32_t>& keys) {
    std::vector<std::uint32_t> order(merged.size());
    for (std::uint32_t c = 0; c < merged.size(); ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return merged[a].size() > merged[b].size(); });
    std::vector<bool> retained(merged.size(), false);
    std::map<std::uint32_t, bool> covered;
    for (const std::uint32_t c : order) {
        for (const std::uint32_t id : merged[c]) {
            std::vector<std::uint32_t> holding;
            for (std::uint32_t g = 0; g < groups.size(); ++g) {
                if (std::count(groups[g].begin(), groups[g].end(), id)) holding.push_back(keys.empty() ? g : keys[g]);
            }
            if (!retained[c]) {
                bool any = false;
                for (const std::uint32_t k : holding) any = any || covered[k];
                if (!any) retained[c] = true;
            }
            for (const std::uint32_t k : holding) covered[k] = true;
        }
    }
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = 0; c < merged.size(); ++c) {
        if (retained[c]) out.push_back(c);
    }
    return out;
}

IndexLists to_lists(const std::vector<std::vector<std::uint32_t>>& lists) {
    IndexLists out;
    for (const auto& l : lists) out.add_list(l);
    return out;
}

}  // namespace

TEST(chains_link_order_whatever_the_input_order) {
    // K <-> L <-> M given as L, K, M: one group started at L, laid out K, L, M.
    Road road({{"L", "K", "M"}, {"K", "-", "L"}, {"M", "L", "-"}});
    CHECK((road.merged == std::vector<Names>{{"K", "L", "M"}}));
    CHECK(road.kept == road.merged);

    Road again({{"M", "L", "-"}, {"K", "-", "L"}, {"L", "K", "M"}});
    CHECK((again.merged == std::vector<Names>{{"K", "L", "M"}}));
}

TEST(chains_rings_end_and_the_previous_side_moves_first) {
    Road three({{"K", "M", "L"}, {"L", "K", "M"}, {"M", "L", "K"}});
    CHECK((three.merged == std::vector<Names>{{"M", "K", "L"}}));
    Road four({{"K", "N", "L"}, {"L", "K", "M"}, {"M", "L", "N"}, {"N", "M", "K"}});
    CHECK((four.merged == std::vector<Names>{{"M", "N", "K", "L"}}));
    // Next links only, round a ring: the walk stops at the start.
    Road ring({{"K", "-", "L"}, {"L", "-", "M"}, {"M", "-", "K"}});
    CHECK((ring.merged == std::vector<Names>{{"K", "L", "M"}}));
    // Two chunks naming each other on both sides.
    Road pair({{"A", "B", "B"}, {"B", "A", "A"}});
    CHECK((pair.merged == std::vector<Names>{{"B", "A"}}));
}

TEST(chains_self_links_missing_neighbours_and_one_sided_links) {
    Road self({{"A", "A", "A"}, {"B", "B", "-"}});
    CHECK((self.merged == (std::vector<Names>{{"A"}, {"B"}})));
    Road missing({{"A", "gone", "B"}, {"B", "A", "nowhere"}});
    CHECK((missing.merged == std::vector<Names>{{"A", "B"}}));
    // A names B, B names nobody: one group only when A comes first.
    Road forward({{"A", "-", "B"}, {"B"}});
    CHECK((forward.merged == std::vector<Names>{{"A", "B"}}));
    Road backward({{"B"}, {"A", "-", "B"}});
    CHECK((backward.merged == (std::vector<Names>{{"B"}, {"A"}})));
    Road single({{"X"}});
    CHECK((single.merged == std::vector<Names>{{"X"}}));
    CHECK(Road({}).merged.empty());
}

TEST(chains_members_no_walk_reaches_are_kept_once) {
    // K.next = L and L.prev = M: gathering takes M in, but neither walk from
    // K reaches it.
    Road one_way({{"K", "-", "L"}, {"L", "M", "-"}, {"M"}});
    CHECK((one_way.merged == std::vector<Names>{{"K", "L", "M"}}));
    // M's own links then seed its chain: here M -> N, laid out after K, L.
    Road sub_chain({{"K", "-", "L"}, {"L", "M", "-"}, {"M", "-", "N"}, {"N", "M", "-"}});
    CHECK((sub_chain.merged == std::vector<Names>{{"K", "L", "M", "N"}}));
    // A fork: both B and C name A as previous, A names B as next.
    Road fork({{"A", "-", "B"}, {"B", "A", "C"}, {"C", "A", "-"}});
    CHECK((fork.merged == std::vector<Names>{{"A", "B", "C"}}));
}

TEST(chains_grouping_and_order_agree_with_plain_rule) {
    std::mt19937_64 rng(99);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::size_t stalled_groups = 0, mismatches = 0;
    for (int round = 0; round < 5000; ++round) {
        const std::size_t n = 1 + below(14);
        std::vector<LinkedItem> items(n);
        for (std::size_t i = 0; i < n; ++i) items[i].id = below(6) == 0 ? below(n) : i;
        // Chains in a shuffled order, mostly mutual, then some links spoiled.
        std::vector<std::uint32_t> perm(n);
        for (std::uint32_t i = 0; i < n; ++i) perm[i] = i;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            if (below(5) == 0) continue;  // a break between chains
            items[perm[k]].next = items[perm[k + 1]].id;
            items[perm[k + 1]].prev = items[perm[k]].id;
        }
        for (std::size_t spoil = below(4); spoil > 0; --spoil) {
            LinkedItem& item = items[below(n)];
            std::uint32_t& link = below(2) ? item.prev : item.next;
            switch (below(4)) {
                case 0: link = no_id; break;
                case 1: link = item.id; break;
                case 2: link = static_cast<std::uint32_t>(n + below(3)); break;  // names no chunk
                default: link = static_cast<std::uint32_t>(below(n));
            }
        }
        const IndexLists groups = group_linked_items(items);
        const std::vector<OracleGroup> expected = oracle_groups(items);
        CHECK(each_id_once(items, groups));
        if (groups.size() != expected.size()) {
            ++mismatches;
            continue;
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const auto got = groups[g];
            const OracleGroup& want = expected[g];
            std::vector<std::uint32_t> a(got.begin(), got.end()), b = want.members;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            bool same = a == b;
            if (want.stalled) {
                // What the walks placed comes first, unchanged.
                ++stalled_groups;
                same = same && std::equal(want.ordered.begin(), want.ordered.end(), got.begin());
            } else {
                same = same && std::equal(got.begin(), got.end(), want.ordered.begin(), want.ordered.end());
            }
            mismatches += !same;
        }
    }
    CHECK(mismatches == 0);
    CHECK(stalled_groups > 100);  // the one-way case must come up
}

TEST(chains_order_group_on_its_own) {
    // Members K, L, M in gathering order with K first: K <-> L <-> M.
    std::vector<LinkedItem> members = {{0, no_id, 1}, {1, 0, 2}, {2, 1, no_id}};
    CHECK(order_group(members) == (std::vector<std::uint32_t>{0, 1, 2}));
    std::vector<LinkedItem> from_middle = {{1, 0, 2}, {2, 1, no_id}, {0, no_id, 1}};
    CHECK(order_group(from_middle) == (std::vector<std::uint32_t>{2, 0, 1}));
    // A repeated id is placed once: by the start, or by its last member.
    std::vector<LinkedItem> repeated = {{0, no_id, 1}, {1, 0, no_id}, {1, 0, no_id}, {0, no_id, no_id}};
    CHECK(order_group(repeated) == (std::vector<std::uint32_t>{0, 2}));
    // No walk reaches the third member: it still comes back, once.
    std::vector<LinkedItem> unreached = {{0, no_id, 1}, {1, 2, no_id}, {2, no_id, no_id}};
    CHECK(order_group(unreached) == (std::vector<std::uint32_t>{0, 1, 2}));
    CHECK(order_group({}).empty());

    bool refused = false;
    try {
        std::vector<LinkedItem> bad = {{5, no_id, no_id}};
        order_group(bad);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}

TEST(chains_repeated_ids_reach_the_last_carrier) {
    // Two chunks share id X; a link to X reaches the second one, and the
    // first heads its own group only while X is unclaimed.
    std::vector<LinkedItem> items = {{0, no_id, no_id}, {1, no_id, 0}, {0, 1, no_id}};
    const IndexLists groups = group_linked_items(items);
    CHECK(groups.size() == 2);
    CHECK(std::vector<std::uint32_t>(groups[0].begin(), groups[0].end()) == std::vector<std::uint32_t>{0});
    CHECK(std::vector<std::uint32_t>(groups[1].begin(), groups[1].end()) == std::vector<std::uint32_t>{1});
    std::vector<LinkedItem> later = {{1, no_id, 0}, {0, no_id, no_id}, {0, 1, no_id}};
    const IndexLists joined = group_linked_items(later);
    CHECK(joined.size() == 1);
    CHECK(std::vector<std::uint32_t>(joined[0].begin(), joined[0].end()) == (std::vector<std::uint32_t>{0, 2}));

    bool refused = false;
    try {
        std::vector<LinkedItem> bad = {{0, no_id, no_id}, {2, no_id, no_id}};
        group_linked_items(bad);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}

TEST(chains_duplicates_covered_by_larger_merges) {
    // A carries duplicate B. P <-> A <-> N; B's recorded neighbours are absent.
    Road covered({{"P", "-", "A"}, {"A", "P", "N", {{"B", "Q", "R"}}}, {"N", "A", "-"}});
    CHECK((covered.merged == (std::vector<Names>{{"P", "A", "N"}, {"B"}})));
    CHECK((covered.kept == std::vector<Names>{{"P", "A", "N"}}));

    // B's neighbours present and linked both ways with B: both stay.
    Road both({{"P", "-", "A"}, {"A", "P", "N", {{"B", "Q", "R"}}}, {"N", "A", "-"}, {"Q", "-", "B"}, {"R", "B", "-"}});
    CHECK((both.kept == (std::vector<Names>{{"P", "A", "N"}, {"Q", "B", "R"}})));

    // Neither has neighbours: the duplicate's chunk comes first and wins.
    Road bare({{"A", "-", "-", {{"B"}}}});
    CHECK((bare.merged == (std::vector<Names>{{"B"}, {"A"}})));
    CHECK((bare.kept == std::vector<Names>{{"B"}}));

    // Two duplicates, kept in record order ahead of their carrier.
    Road two({{"X", "-", "-", {{"D1"}, {"D2"}}}});
    CHECK((two.merged == (std::vector<Names>{{"D1"}, {"D2"}, {"X"}})));
    CHECK((two.kept == std::vector<Names>{{"D1"}}));
}

TEST(chains_merged_chunks_are_kept_on_their_own) {
    // Merged chunk 0 holds a and b; chunk 2 is the lone "a-b" chunk, a
    // duplicate of X that the merge of X and Y already covers. Their joined
    // ids would be equal, but each is judged on its own.
    Road road({{"a", "-", "b"}, {"b", "a", "-"}, {"X", "-", "Y", {{"a-b"}}}, {"Y", "X", "-"}});
    CHECK((road.merged == (std::vector<Names>{{"a", "b"}, {"a-b"}, {"X", "Y"}})));
    CHECK((road.kept == (std::vector<Names>{{"a", "b"}, {"X", "Y"}})));

    // Merged chunks holding the same ids are still judged one by one.
    const IndexLists merged = to_lists({{0}, {0}});
    const IndexLists groups = to_lists({{0}});
    CHECK(retained_merged_chunks(merged, groups, {}, 1) == std::vector<std::uint32_t>{0});
}

TEST(chains_group_keys_join_coverage) {
    // Groups 0 and 1 share a key: covering one covers the other.
    const IndexLists merged = to_lists({{0, 1}, {2}});
    const IndexLists groups = to_lists({{0}, {2}, {1}});
    CHECK(retained_merged_chunks(merged, groups, {}, 3) == (std::vector<std::uint32_t>{0, 1}));
    const std::vector<std::uint32_t> shared = {0, 0, 2};
    CHECK(retained_merged_chunks(merged, groups, shared, 3) == std::vector<std::uint32_t>{0});

    // Ids in no group always count as uncovered; a chunk with no ids stays out.
    CHECK(retained_merged_chunks(to_lists({{5}, {}}), to_lists({}), {}, 6) == std::vector<std::uint32_t>{0});

    bool refused = false;
    try {
        retained_merged_chunks(to_lists({{7}}), groups, {}, 3);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
    refused = false;
    try {
        const std::vector<std::uint32_t> short_keys = {0};
        retained_merged_chunks(merged, groups, short_keys, 3);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}

TEST(chains_removal_agrees_with_plain_scan) {
    std::mt19937_64 rng(4242);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::size_t mismatches = 0, dropped = 0;
    for (int round = 0; round < 5000; ++round) {
        const std::size_t id_count = 1 + below(10);
        auto random_lists = [&](std::size_t count, std::size_t max_len) {
            std::vector<std::vector<std::uint32_t>> lists(count);
            for (auto& l : lists) {
                for (std::size_t k = below(max_len + 1); k > 0; --k) l.push_back(below(id_count));
            }
            return lists;
        };
        const auto merged = random_lists(below(8), 4);
        const auto groups = random_lists(below(8), 3);
        std::vector<std::uint32_t> keys;
        if (below(2) && !groups.empty()) {
            for (std::size_t g = 0; g < groups.size(); ++g) keys.push_back(below(groups.size()));
        }
        const auto got = retained_merged_chunks(to_lists(merged), to_lists(groups), keys, id_count);
        const auto want = oracle_retained(merged, groups, keys);
        mismatches += got != want;
        dropped += merged.size() - want.size();
    }
    CHECK(mismatches == 0);
    CHECK(dropped > 1000);
}

TEST(chains_fifty_thousand_chunks) {
    constexpr std::uint32_t n = 50000;
    // One chain linked both ways, given in shuffled order.
    std::vector<std::uint32_t> perm(n);
    for (std::uint32_t i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(1));
    std::vector<LinkedItem> chain(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = perm[k];
        chain[k] = {i, i == 0 ? no_id : i - 1, i + 1 == n ? no_id : i + 1};
    }
    IndexLists groups = group_linked_items(chain);
    CHECK(groups.size() == 1);
    bool in_order = groups[0].size() == n;
    for (std::uint32_t k = 0; in_order && k < n; ++k) in_order = chain[groups[0][k]].id == k;
    CHECK(in_order);

    // A ring, and a ladder whose rungs no walk reaches (each seeds a chain).
    std::vector<LinkedItem> ring(n);
    for (std::uint32_t i = 0; i < n; ++i) ring[i] = {i, (i + n - 1) % n, (i + 1) % n};
    groups = group_linked_items(ring);
    CHECK(groups.size() == 1 && each_id_once(ring, groups));
    // The two walks meet half-way; the previous side takes the last member.
    CHECK(groups[0][0] == n / 2 && groups[0][n - 1] == n / 2 - 1);

    std::vector<LinkedItem> ladder(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const bool rail = i % 2 == 0;
        ladder[i] = {i, rail && i + 1 < n ? i + 1 : no_id, rail && i + 2 < n ? i + 2 : no_id};
    }
    groups = group_linked_items(ladder);
    CHECK(groups.size() == 1 && each_id_once(ladder, groups));
    std::vector<std::uint32_t> expected = {1};
    for (std::uint32_t i = 0; i < n; i += 2) expected.push_back(i);
    for (std::uint32_t i = 3; i < n; i += 2) expected.push_back(i);
    CHECK(std::equal(groups[0].begin(), groups[0].end(), expected.begin(), expected.end()));

    // Every chunk carries the same duplicate id: one look at its groups only.
    IndexLists dupe_groups, merged;
    for (std::uint32_t i = 0; i < n; ++i) {
        dupe_groups.add_list(std::vector<std::uint32_t>{i + 1, 0});
        merged.add_list(std::vector<std::uint32_t>{i == 0 ? 0 : i + 1});
    }
    const auto kept = retained_merged_chunks(merged, dupe_groups, {}, n + 1);
    CHECK(kept == std::vector<std::uint32_t>{0});
}
