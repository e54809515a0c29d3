#include "core/entity_mask.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/word_chars.hpp"

namespace vexo::core {

namespace {

// Polynomial hashing modulo the Mersenne prime 2^61 - 1: equal substrings hash
// equal, and unequal ones collide rarely enough that checking each candidate's
// characters costs nothing in practice.
constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kBase = 0x9E3779B97F4A7C1 % kMod;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

inline std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
    r = (r & kMod) + (r >> 61);
    return r >= kMod ? r - kMod : r;
}

inline std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t r = a + b;
    return r >= kMod ? r - kMod : r;
}

inline std::uint64_t digit(char32_t c) noexcept { return static_cast<std::uint64_t>(c) + 1; }

std::uint64_t hash_of(std::u32string_view s) noexcept {
    std::uint64_t h = 0;
    for (char32_t c : s) h = add(mul(h, kBase), digit(c));
    return h;
}

// The text being masked, with the prefix hashes that give any substring's hash.
struct Working {
    std::u32string text;
    std::vector<std::uint64_t> prefix;  // prefix[i]: hash of text[0, i)
    std::vector<std::uint64_t> power;   // power[i]: kBase^i

    void rehash() {
        const std::size_t n = text.size();
        prefix.resize(n + 1);
        prefix[0] = 0;
        for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = add(mul(prefix[i], kBase), digit(text[i]));
        if (power.empty()) power.push_back(1);
        while (power.size() <= n) power.push_back(mul(power.back(), kBase));
    }

    std::uint64_t hash(std::size_t pos, std::size_t len) const noexcept {
        return add(prefix[pos + len], kMod - mul(prefix[pos], power[len]));
    }
};

// Every position of the text's substrings of one length, by hash: an open
// table of the distinct hashes, each with the chain of its positions in
// ascending order.
class Index {
public:
    std::size_t length() const noexcept { return length_; }

    void build(const Working& w, std::size_t len) {
        length_ = len;
        const std::size_t count = w.text.size() - len + 1;
        std::size_t cap = 16;
        while (cap < 2 * count) cap *= 2;
        mask_ = cap - 1;
        slots_.assign(cap, Slot{0, kNone});
        next_.assign(count, kNone);
        for (std::size_t p = count; p-- > 0;) {
            Slot& s = slot(w.hash(p, len));
            next_[p] = s.first;
            s.first = p;
        }
    }

    // f(position) for each position whose substring has hash `h`, ascending.
    template <class F>
    void for_each(std::uint64_t h, F&& f) const {
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.first == kNone) return;
            if (s.hash != h) continue;
            for (std::size_t p = s.first; p != kNone; p = next_[p]) f(p);
            return;
        }
    }

private:
    struct Slot {
        std::uint64_t hash;
        std::size_t first;
    };

    Slot& slot(std::uint64_t h) {
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.first == kNone) {
                s.hash = h;
                return s;
            }
            if (s.hash == h) return s;
        }
    }

    std::size_t length_ = 0;
    std::size_t mask_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::size_t> next_;
};

// Whether the occurrence of `entity` at `pos` stands alone (see mask_entities).
bool stands_alone(const std::u32string& t, std::size_t pos, std::u32string_view entity) noexcept {
    const std::size_t end = pos + entity.size();
    const bool before = pos > 0 && is_word_char(t[pos - 1]);
    const bool after = end < t.size() && is_word_char(t[end]);
    if (!before && !after) return true;
    return before != is_word_char(entity.front()) && is_word_char(entity.back()) != after;
}

// `text` with each [hit, hit + len) replaced by `token`.
std::u32string replaced(const std::u32string& text, const std::vector<std::size_t>& hits, std::size_t len,
                        std::u32string_view token) {
    std::u32string out;
    out.reserve(text.size() - hits.size() * len + hits.size() * token.size());
    std::size_t from = 0;
    for (std::size_t p : hits) {
        out.append(text, from, p - from);
        out.append(token);
        from = p + len;
    }
    out.append(text, from, std::u32string::npos);
    return out;
}

}  // namespace

std::optional<std::u32string> mask_entities(std::u32string_view text, std::span<const std::u32string_view> entities,
                                            const TokenOf& token_of) {
    std::vector<std::size_t> order(entities.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entities[a].size() > entities[b].size(); });

    Working w;
    w.text.assign(text);
    w.rehash();
    Index index;
    bool indexed = false;  // the index describes the current text
    bool changed = false;
    std::vector<std::size_t> hits;

    for (std::size_t i : order) {
        const std::u32string_view entity = entities[i];
        const std::size_t len = entity.size();
        const std::size_t n = w.text.size();
        hits.clear();
        if (len == 0) {
            for (std::size_t p = 0; p <= n; ++p)
                if (!(p > 0 && p < n && is_word_char(w.text[p - 1]) && is_word_char(w.text[p]))) hits.push_back(p);
        } else {
            if (len > n) continue;
            if (!indexed || index.length() != len) {
                index.build(w, len);
                indexed = true;
            }
            std::size_t free_from = 0;  // matches do not overlap: the next starts here or later
            index.for_each(hash_of(entity), [&](std::size_t p) {
                if (p < free_from || w.text.compare(p, len, entity) != 0 || !stands_alone(w.text, p, entity)) return;
                hits.push_back(p);
                free_from = p + len;
            });
        }
        if (hits.empty()) continue;
        w.text = replaced(w.text, hits, len, token_of(i));
        w.rehash();
        indexed = false;
        changed = true;
    }
    if (!changed) return std::nullopt;
    return std::move(w.text);
}

}  // namespace vexo::core
