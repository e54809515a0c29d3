#include "core/chains.hpp"

#include <algorithm>
#include <stdexcept>

namespace vexo::core {

namespace {

void check_ids(std::span<const LinkedItem> items) {
    if (items.size() >= no_id) throw std::invalid_argument("too many linked items");
    for (const auto& item : items) {
        if (item.id >= items.size()) throw std::invalid_argument("linked item id out of range");
    }
}

// Lays out one group along its links.
//
// `remaining[id]` is set for the ids of the group still to be placed and clear
// for every other id; `item_of_id[id]` is the item that stands for an id when a
// link reaches it. On return every id of the group is placed and cleared.
class GroupOrderer {
public:
    GroupOrderer(std::span<const LinkedItem> items, std::span<const std::uint32_t> item_of_id,
                 std::span<unsigned char> remaining)
        : items_(items), item_of_id_(item_of_id), remaining_(remaining) {}

    // `group` lists item positions with the starting item first; `left` is the
    // number of distinct ids still flagged in `remaining`.
    void order(std::span<const std::uint32_t> group, std::size_t left, std::vector<std::uint32_t>& out) {
        std::size_t cursor = 0;
        std::uint32_t seed = group.front();
        while (left > 0) {
            place_chain(seed, left, out);
            // Links that run one way only can leave members that no walk from
            // the start reaches; each of them seeds a chain of its own, so that
            // nothing is lost and the loop ends.
            while (left > 0 && !remaining_[items_[group[cursor]].id]) ++cursor;
            if (left > 0) seed = item_of_id_[items_[group[cursor]].id];
        }
    }

private:
    // Places `seed` and the chains of previous and next ids walked from it.
    void place_chain(std::uint32_t seed, std::size_t& left, std::vector<std::uint32_t>& out) {
        remaining_[items_[seed].id] = 0;
        --left;
        front_.clear();
        back_.clear();
        std::uint32_t to_prev = items_[seed].prev;
        std::uint32_t to_next = items_[seed].next;
        while (left > 0 && (to_prev != no_id || to_next != no_id)) {
            // The previous side moves first, so in a ring the member both sides
            // reach in one pass goes to the front.
            to_prev = step(to_prev, Side::Prev, left);
            to_next = step(to_next, Side::Next, left);
        }
        out.insert(out.end(), front_.rbegin(), front_.rend());
        out.push_back(seed);
        out.insert(out.end(), back_.begin(), back_.end());
    }

    std::uint32_t step(std::uint32_t target, Side side, std::size_t& left) {
        if (target == no_id || target >= remaining_.size() || !remaining_[target]) return no_id;
        remaining_[target] = 0;
        --left;
        const std::uint32_t item = item_of_id_[target];
        if (side == Side::Prev) {
            front_.push_back(item);
            return items_[item].prev;
        }
        back_.push_back(item);
        return items_[item].next;
    }

    std::span<const LinkedItem> items_;
    std::span<const std::uint32_t> item_of_id_;
    std::span<unsigned char> remaining_;
    std::vector<std::uint32_t> front_;
    std::vector<std::uint32_t> back_;
};

}  // namespace

IndexLists group_linked_items(std::span<const LinkedItem> items) {
    check_ids(items);
    const std::size_t n = items.size();

    // A link reaches the last item that carries the id.
    std::vector<std::uint32_t> item_of_id(n, no_id);
    for (std::size_t i = 0; i < n; ++i) item_of_id[items[i].id] = static_cast<std::uint32_t>(i);
    auto reachable = [&](std::uint32_t id) { return id < n && item_of_id[id] != no_id; };

    std::vector<unsigned char> claimed(n, 0);
    std::vector<unsigned char> remaining(n, 0);
    std::vector<std::uint32_t> group;
    std::vector<std::uint32_t> ordered;
    GroupOrderer orderer(items, item_of_id, remaining);

    IndexLists groups;
    groups.reserve(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t start_id = items[i].id;
        if (claimed[start_id]) continue;
        claimed[start_id] = 1;
        group.assign(1, static_cast<std::uint32_t>(i));
        // Breadth first over the links each member stores; ids are claimed
        // when found, so every chunk is visited once.
        for (std::size_t head = 0; head < group.size(); ++head) {
            const LinkedItem& member = items[group[head]];
            for (const std::uint32_t id : {member.prev, member.next}) {
                if (!reachable(id) || claimed[id]) continue;
                claimed[id] = 1;
                group.push_back(item_of_id[id]);
            }
        }
        for (const std::uint32_t m : group) remaining[items[m].id] = 1;
        ordered.clear();
        orderer.order(group, group.size(), ordered);
        groups.add_list(ordered);
    }
    return groups;
}

std::vector<std::uint32_t> order_group(std::span<const LinkedItem> members) {
    check_ids(members);
    std::vector<std::uint32_t> out;
    if (members.empty()) return out;
    const std::size_t n = members.size();

    std::vector<std::uint32_t> item_of_id(n, no_id);
    for (std::size_t i = 0; i < n; ++i) item_of_id[members[i].id] = static_cast<std::uint32_t>(i);
    std::vector<unsigned char> remaining(n, 0);
    std::size_t distinct = 0;
    for (const auto& m : members) {
        if (!remaining[m.id]) ++distinct;
        remaining[m.id] = 1;
    }
    std::vector<std::uint32_t> positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::uint32_t>(i);

    GroupOrderer orderer(members, item_of_id, remaining);
    out.reserve(distinct);
    orderer.order(positions, distinct, out);
    return out;
}

namespace {

void check_coverage_input(const IndexLists& merged_ids, const IndexLists& dupe_groups,
                          std::span<const std::uint32_t> group_keys, std::size_t id_count) {
    const std::size_t group_count = dupe_groups.size();
    if (group_count >= no_id || merged_ids.size() >= no_id) throw std::invalid_argument("too many lists");
    if (!group_keys.empty() && group_keys.size() != group_count) {
        throw std::invalid_argument("one key per duplicate group is needed");
    }
    for (const std::uint32_t key : group_keys) {
        if (key >= group_count) throw std::invalid_argument("duplicate group key out of range");
    }
    for (const std::uint32_t id : dupe_groups.values()) {
        if (id >= id_count) throw std::invalid_argument("duplicate group id out of range");
    }
    for (const std::uint32_t id : merged_ids.values()) {
        if (id >= id_count) throw std::invalid_argument("merged id out of range");
    }
}

// Index from id to the keys of the duplicate groups that hold it, in group
// order, each group once per id even when the id repeats inside it.
class GroupsOfId {
public:
    GroupsOfId(const IndexLists& dupe_groups, std::span<const std::uint32_t> group_keys, std::size_t id_count)
        : start_(id_count + 1, 0) {
        const std::size_t group_count = dupe_groups.size();
        std::vector<std::uint32_t> last_group(id_count, no_id);
        for (std::size_t g = 0; g < group_count; ++g) {
            for (const std::uint32_t id : dupe_groups[g]) {
                if (last_group[id] == g) continue;
                last_group[id] = static_cast<std::uint32_t>(g);
                ++start_[id + 1];
            }
        }
        for (std::size_t id = 0; id < id_count; ++id) start_[id + 1] += start_[id];
        keys_.resize(start_[id_count]);
        std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
        std::fill(last_group.begin(), last_group.end(), no_id);
        for (std::size_t g = 0; g < group_count; ++g) {
            const std::uint32_t key = group_keys.empty() ? static_cast<std::uint32_t>(g) : group_keys[g];
            for (const std::uint32_t id : dupe_groups[g]) {
                if (last_group[id] == g) continue;
                last_group[id] = static_cast<std::uint32_t>(g);
                keys_[fill[id]++] = key;
            }
        }
    }

    std::span<const std::uint32_t> operator[](std::uint32_t id) const noexcept {
        return {keys_.data() + start_[id], start_[id + 1] - start_[id]};
    }

private:
    std::vector<std::size_t> start_;
    std::vector<std::uint32_t> keys_;
};

// The merged chunks by number of ids, largest first; equal sizes keep merged order.
std::vector<std::uint32_t> largest_first(const IndexLists& merged_ids) {
    std::vector<std::uint32_t> by_size(merged_ids.size());
    for (std::size_t c = 0; c < by_size.size(); ++c) by_size[c] = static_cast<std::uint32_t>(c);
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return merged_ids[a].size() > merged_ids[b].size(); });
    return by_size;
}

}  // namespace

std::vector<std::uint32_t> retained_merged_chunks(const IndexLists& merged_ids, const IndexLists& dupe_groups,
                                                  std::span<const std::uint32_t> group_keys, std::size_t id_count) {
    check_coverage_input(merged_ids, dupe_groups, group_keys, id_count);
    const GroupsOfId groups_of(dupe_groups, group_keys, id_count);
    const std::size_t chunk_count = merged_ids.size();
    std::vector<unsigned char> covered(dupe_groups.size(), 0);
    // An id seen once has covered all its groups, so a later sighting finds
    // them covered without another look.
    std::vector<unsigned char> seen(id_count, 0);
    std::vector<unsigned char> kept(chunk_count, 0);
    for (const std::uint32_t c : largest_first(merged_ids)) {
        for (const std::uint32_t id : merged_ids[c]) {
            const std::span<const std::uint32_t> keys = groups_of[id];
            if (keys.empty()) {
                kept[c] = 1;
                continue;
            }
            if (seen[id]) continue;
            seen[id] = 1;
            if (!kept[c] && std::none_of(keys.begin(), keys.end(), [&](std::uint32_t k) { return covered[k]; }))
                kept[c] = 1;
            for (const std::uint32_t k : keys) covered[k] = 1;
        }
    }

    std::vector<std::uint32_t> out;
    for (std::size_t c = 0; c < chunk_count; ++c) {
        if (kept[c]) out.push_back(static_cast<std::uint32_t>(c));
    }
    return out;
}

}  // namespace vexo::core
