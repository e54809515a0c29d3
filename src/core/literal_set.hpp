// Which of a fixed set of texts occur in a text: an Aho-Corasick automaton,
// built once, that answers for every text of the set in one pass over the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::core {

class LiteralSet {
public:
    // The texts to look for; the i-th is reported as i. Texts may repeat; an
    // empty text occurs in every text.
    explicit LiteralSet(const std::vector<std::u32string>& literals);

    std::size_t size() const noexcept { return lengths_.size(); }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // first[i] (resized to size()) is where literal i first occurs in `text`
    // (the index of its first code point), or npos when it does not. The text
    // is n code units of one width (std::uint8_t, std::uint16_t or
    // std::uint32_t), a code point each, as the interpreter stores a str.
    template <class C>
    void first_occurrences(const C* text, std::size_t n, std::vector<std::size_t>& first) const;

private:
    struct Edge {
        char32_t c;
        std::uint32_t to;
    };
    struct Node {
        std::uint32_t first_edge = 0, edge_count = 0;  // in edges_, sorted by c
        std::uint32_t fail = 0;                        // the longest proper suffix that is a node
        std::uint32_t first_out = 0, out_count = 0;    // in outs_: the literals that end here
        std::uint32_t report = kNone;  // this node or the nearest fail ancestor with literals ending there
    };
    static constexpr std::uint32_t kNone = 0xffffffffu;

    std::uint32_t step(std::uint32_t state, char32_t c) const noexcept;

    std::vector<std::size_t> lengths_;  // of each literal
    std::vector<Node> nodes_;           // 0 is the root
    std::vector<Edge> edges_;
    std::vector<std::uint32_t> outs_;
    std::uint32_t root_ascii_[128] = {};  // the root's edges for ASCII, 0 where there is none
};

}  // namespace vexo::core
