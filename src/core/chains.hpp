// Grouping and ordering of chunks linked by previous/next ids, and the choice
// of merged chunks to keep when duplicates made some of them redundant.
//
// Everything works on dense integer ids: the caller interns each distinct
// chunk id to a number and describes every chunk by its id and the ids its
// previous and next neighbour entries name. A neighbour that is absent, the
// "no neighbour" marker, or a value that names no chunk is `no_id`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace vexo::core {

inline constexpr std::uint32_t no_id = std::numeric_limits<std::uint32_t>::max();

// The two neighbours a chunk names, and the two ends of a chain it is laid at.
enum class Side { Prev, Next };

struct LinkedItem {
    std::uint32_t id = no_id;    // the chunk's own id
    std::uint32_t prev = no_id;  // id named as the previous neighbour, or no_id
    std::uint32_t next = no_id;  // id named as the next neighbour, or no_id
};

// Lists of numbers kept back to back: list i is values[starts[i], starts[i+1]).
class IndexLists {
public:
    IndexLists() = default;

    std::size_t size() const noexcept { return starts_.size() - 1; }
    bool empty() const noexcept { return size() == 0; }
    std::span<const std::uint32_t> operator[](std::size_t i) const noexcept {
        return {values_.data() + starts_[i], starts_[i + 1] - starts_[i]};
    }
    // Every value of every list, in list order.
    std::span<const std::uint32_t> values() const noexcept { return values_; }

    // Building: push the values of the list being built, then close it.
    void push(std::uint32_t v) { values_.push_back(v); }
    void close_list() { starts_.push_back(values_.size()); }
    void add_list(std::span<const std::uint32_t> list) {
        values_.insert(values_.end(), list.begin(), list.end());
        close_list();
    }
    void reserve(std::size_t lists, std::size_t values) {
        starts_.reserve(lists + 1);
        values_.reserve(values);
    }

private:
    std::vector<std::uint32_t> values_;
    std::vector<std::size_t> starts_{0};
};

// Splits `items` into groups of linked chunks, each in link order.
// Contract:
//  - every `items[i].id` is below `items.size()` (else std::invalid_argument);
//    ids may repeat: a link to an id reaches the last item carrying it;
//  - items are taken in order; an item whose id is already in a group is
//    skipped, otherwise it starts a new group and takes in every chunk reachable
//    by following previous and next ids of members (links are read from the
//    chunk that stores them), as long as that id is not yet in a group;
//  - each group is then ordered from its starting item: the chain of previous
//    ids (farthest first), the start, the chain of next ids; the two walks
//    advance in turn, the previous side first, and each stops at `no_id`, at an
//    id outside the group or at an already placed member;
//  - members that neither walk reaches (links that run one way only) are
//    placed after that, in further chains walked the same way, each started at
//    the earliest such member in the group;
//  - result: one list per group, groups in the order of their starting items;
//    values are positions in `items`, every item of a group exactly once.
// Time and memory are linear in the number of items, whatever the links
// (cycles, self links, forks).
IndexLists group_linked_items(std::span<const LinkedItem> items);

// Orders one group given on its own: `members[0]` is the starting chunk, the
// ids are interned for this group (below `members.size()`, else
// std::invalid_argument). Same walks and placing of unreached members as
// `group_linked_items`. Returns positions in `members`, one per distinct id:
// the start for its own id, otherwise the last member carrying the id.
std::vector<std::uint32_t> order_group(std::span<const LinkedItem> members);

// Which merged chunks to keep, given the ids each one holds (`merged_ids`,
// one list per merged chunk, in merged order) and the duplicate groups (one
// list of ids per original chunk: its own id, then the ids of duplicates
// folded into it; all members of a group share one content).
//
// Merged chunks are examined largest first (by number of ids; equal sizes keep
// merged order). For each id of a chunk in turn, the duplicate groups holding
// it are looked up; while the chunk is not yet kept, it is kept when none of
// those groups is covered (an id in no group counts as uncovered); then all of
// them become covered. Each merged chunk is kept or dropped on its own.
//
// `group_keys` optionally names each duplicate group's identity for coverage:
// groups sharing a key are covered together. Empty means every group is its
// own key; otherwise it has one key per group, each below the number of groups.
// Every id is below `id_count`. Violations throw std::invalid_argument.
//
// Returns the indices of the kept merged chunks, in merged order. Linear in
// the total number of ids plus a sort of the chunks by size.
std::vector<std::uint32_t> retained_merged_chunks(const IndexLists& merged_ids, const IndexLists& dupe_groups,
                                                  std::span<const std::uint32_t> group_keys, std::size_t id_count);

}  // namespace vexo::core
