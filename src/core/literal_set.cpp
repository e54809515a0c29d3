/*
 * Builds an Aho-Corasick automaton from the literals and uses it to find where each literal first
 * starts in a text. The constructor grows a trie in ordered maps, then flattens it into nodes_,
 * edges_ sorted by code point, and outs_. It also fills root_ascii_ so that step can leave the
 * root on ASCII input without a search. Fail and report links are then set breadth first.
 * first_occurrences feeds the text through step, follows fail links on a miss, and walks the
 * report chain at each position to record literals not yet seen.
 */
#include "core/literal_set.hpp"

#include <algorithm>
#include <map>

namespace vexo::core {

LiteralSet::LiteralSet(const std::vector<std::u32string>& literals) {
    for (const auto& literal : literals) lengths_.push_back(literal.size());
    // The trie, with each node's children ordered while it is built.
    std::vector<std::map<char32_t, std::uint32_t>> children(1);
    std::vector<std::vector<std::uint32_t>> ends(1);
    // Repeated literals end at the same node, and each index is listed there.
    for (std::uint32_t i = 0; i < literals.size(); ++i) {
        std::uint32_t node = 0;
        for (char32_t c : literals[i]) {
            auto it = children[node].find(c);
            if (it == children[node].end()) {
                auto next = static_cast<std::uint32_t>(children.size());
                children[node].emplace(c, next);
                children.emplace_back();
                ends.emplace_back();
                node = next;
            } else {
                node = it->second;
            }
        }
        ends[node].push_back(i);
    }

    nodes_.resize(children.size());
    for (std::size_t n = 0; n < children.size(); ++n) {
        Node& node = nodes_[n];
        node.first_edge = static_cast<std::uint32_t>(edges_.size());
        // std::map iterates in ascending key order, which gives each node's run in edges_ the
        // sorted order that step's binary search needs.
        for (const auto& [c, to] : children[n]) edges_.push_back({c, to});
        node.edge_count = static_cast<std::uint32_t>(children[n].size());
        node.first_out = static_cast<std::uint32_t>(outs_.size());
        outs_.insert(outs_.end(), ends[n].begin(), ends[n].end());
        node.out_count = static_cast<std::uint32_t>(ends[n].size());
    }
    // Every child index is at least 1 because the root is 0, so a 0 left in root_ascii_ means no
    // edge.
    for (const auto& [c, to] : children[0])
        if (c < 128) root_ascii_[c] = to;

    // Fail links breadth first, so a node's fail target is done before it.
    nodes_[0].report = nodes_[0].out_count ? 0 : kNone;
    std::vector<std::uint32_t> queue;
    // Depth-one nodes keep the fail of 0 given by Node's default.
    for (const auto& [c, to] : children[0]) queue.push_back(to);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        std::uint32_t u = queue[head];
        Node& node = nodes_[u];
        // The fail target is shallower, so it was dequeued earlier and its report is already
        // final.
        node.report = node.out_count ? u : nodes_[node.fail].report;
        for (const auto& [c, v] : children[u]) {
            // Walks u's fail chain to the first state with an edge on c; if even the root has
            // none, v fails to the root.
            std::uint32_t f = node.fail, target = kNone;
            for (;;) {
                target = step(f, c);
                if (target != kNone || f == 0) break;
                f = nodes_[f].fail;
            }
            nodes_[v].fail = target == kNone ? 0 : target;
            queue.push_back(v);
        }
    }
}

std::uint32_t LiteralSet::step(std::uint32_t state, char32_t c) const noexcept {
    if (state == 0 && c < 128) {
        std::uint32_t to = root_ascii_[c];
        return to ? to : kNone;
    }
    const Node& node = nodes_[state];
    const Edge* first = edges_.data() + node.first_edge;
    const Edge* last = first + node.edge_count;
    // A node's edges lie sorted by c, so the lookup costs the log of its child count.
    const Edge* it = std::lower_bound(first, last, c, [](const Edge& e, char32_t x) { return e.c < x; });
    return it != last && it->c == c ? it->to : kNone;
}

template <class C>
void LiteralSet::first_occurrences(const C* text, std::size_t n, std::vector<std::size_t>& first) const {
    first.assign(size(), npos);
    // Counts literals not yet found; the scan stops once this reaches 0.
    std::size_t left = size();
    // The literals that end at `state`, reached after the code point at `end`
    // (npos: before any), found there unless found earlier.
    auto mark = [&](std::uint32_t state, std::size_t end) {
        // The chain stops after the root, whose fail is itself; every node on it ends a suffix of
        // the text read so far.
        for (std::uint32_t r = nodes_[state].report; r != kNone; r = r == 0 ? kNone : nodes_[nodes_[r].fail].report) {
            const Node& node = nodes_[r];
            for (std::uint32_t k = 0; k < node.out_count; ++k) {
                std::uint32_t i = outs_[node.first_out + k];
                if (first[i] == npos) {
                    // For a fixed length the earliest end is the earliest start, so the first hit
                    // is kept; e.g. "ab" ending at 5 starts at 5 + 1 - 2 = 4. With end npos, an
                    // empty literal wraps to 0.
                    first[i] = end + 1 - lengths_[i];
                    --left;
                }
            }
        }
    };
    mark(0, npos);  // empty literals, at 0
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < n && left; ++i) {
        // At the root, an ASCII unit with no root edge cannot begin a match, so it is skipped
        // without stepping.
        if (state == 0) {
            while (i < n && static_cast<char32_t>(text[i]) < 128 && !root_ascii_[text[i]]) ++i;
            if (i == n) break;
        }
        char32_t c = static_cast<char32_t>(text[i]);
        for (;;) {
            std::uint32_t next = step(state, c);
            if (next != kNone) {
                state = next;
                break;
            }
            // A miss at the root drops the character and stays at the root.
            if (state == 0) break;
            state = nodes_[state].fail;
        }
        if (nodes_[state].report != kNone) mark(state, i);
    }
}

// The body exists only in this file, so each code-unit width is instantiated here.
template void LiteralSet::first_occurrences(const std::uint8_t*, std::size_t, std::vector<std::size_t>&) const;
template void LiteralSet::first_occurrences(const std::uint16_t*, std::size_t, std::vector<std::size_t>&) const;
template void LiteralSet::first_occurrences(const std::uint32_t*, std::size_t, std::vector<std::size_t>&) const;

}  // namespace vexo::core
