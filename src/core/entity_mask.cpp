#include "core/entity_mask.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/word_chars.hpp"

namespace vexo::core {

namespace {

// Polynomial hashing modulo 2^64. Hashes only nominate entities that may
// occur; every pass then finds its entity's occurrences by comparing
// characters, so a collision costs one needless pass, never a wrong result.
constexpr std::uint64_t kBase = 0x9E3779B97F4A7C15;  // odd
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Groups of at most this many entities are looked for entity by entity.
constexpr std::size_t kSearchedDirectly = 4;

inline std::uint64_t digit(char32_t c) noexcept { return static_cast<std::uint64_t>(c) + 1; }

// The hash of a text with c appended, from the hash h of the text.
inline std::uint64_t hash_step(std::uint64_t h, char32_t c) noexcept { return h * kBase + digit(c); }

std::uint64_t hash_of(std::u32string_view s) noexcept {
    std::uint64_t h = 0;
    for (char32_t c : s) h = hash_step(h, c);
    return h;
}

// Calls f(q, hash of text[q, q + len)) for q = first .. last (inclusive),
// rolling the hash along; power_len1 is kBase^(len - 1).
template <class F>
void roll(std::u32string_view text, std::size_t len, std::size_t first, std::size_t last, std::uint64_t power_len1,
          F&& f) {
    if (first > last) return;
    std::uint64_t h = hash_of(text.substr(first, len));
    for (std::size_t q = first;; ++q) {
        f(q, h);
        if (q == last) return;
        h = hash_step(h - digit(text[q]) * power_len1, text[q + len]);
    }
}

// The characters of a set of strings: a bitmap below 128, a sorted list above.
class CharSet {
public:
    void add(char32_t c) {
        if (c < 128) ascii_[c >> 6] |= std::uint64_t{1} << (c & 63);
        else other_.push_back(c);
    }
    void seal() {
        std::sort(other_.begin(), other_.end());
        other_.erase(std::unique(other_.begin(), other_.end()), other_.end());
    }
    bool has(char32_t c) const noexcept {
        if (c < 128) return (ascii_[c >> 6] >> (c & 63)) & 1;
        return std::binary_search(other_.begin(), other_.end(), c);
    }

private:
    std::uint64_t ascii_[2] = {0, 0};
    std::vector<char32_t> other_;
};

// The entities of one length (a run of ranks in pass order), by hash: an open
// table of the distinct hashes, each with the chain of its ranks.
class LengthGroup {
public:
    LengthGroup(std::size_t length, std::size_t first_rank, std::size_t end_rank,
                const std::vector<std::uint64_t>& hashes, CharSet chars, std::uint64_t power_len1)
        : length_(length), first_(first_rank), end_(end_rank), power_(power_len1), chars_(std::move(chars)) {
        std::size_t cap = 8;
        shift_ = 61;
        while (cap < 2 * (end_rank - first_rank)) {
            cap *= 2;
            --shift_;
        }
        slots_.assign(cap, Slot{0, kNone});
        next_.assign(end_rank - first_rank, kNone);
        for (std::size_t r = end_rank; r-- > first_rank;) {
            Slot& s = slot(hashes[r]);
            next_[r - first_] = s.first;
            s.first = r;
        }
    }

    std::size_t length() const noexcept { return length_; }
    std::size_t first_rank() const noexcept { return first_; }
    std::size_t end_rank() const noexcept { return end_; }
    std::size_t size() const noexcept { return end_ - first_; }
    // kBase^(length - 1), for rolling the hash of a substring of this length.
    std::uint64_t power() const noexcept { return power_; }
    // Whether some entity of the group holds the character.
    bool has(char32_t c) const noexcept { return chars_.has(c); }

    // f(rank) for each rank whose entity has hash `h`.
    template <class F>
    void for_each(std::uint64_t h, F&& f) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(h);; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.first == kNone) return;
            if (s.hash != h) continue;
            for (std::size_t r = s.first; r != kNone; r = next_[r - first_]) f(r);
            return;
        }
    }

private:
    struct Slot {
        std::uint64_t hash;
        std::size_t first;
    };

    // The slot a hash starts probing at: its high bits after a multiplicative mix
    // (the low bits of a polynomial hash modulo 2^64 depend on few characters).
    std::size_t home(std::uint64_t h) const noexcept {
        return static_cast<std::size_t>((h * 0xD6E8FEB86659FD93) >> shift_);
    }

    Slot& slot(std::uint64_t h) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(h);; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.first == kNone) {
                s.hash = h;
                return s;
            }
            if (s.hash == h) return s;
        }
    }

    std::size_t length_, first_, end_;
    int shift_;
    std::uint64_t power_;
    CharSet chars_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> next_;
};

// Whether the occurrence of `entity` at `pos` stands alone (see mask_entities).
bool stands_alone(std::u32string_view t, std::size_t pos, std::u32string_view entity) noexcept {
    const std::size_t end = pos + entity.size();
    const bool before = pos > 0 && is_word_char(t[pos - 1]);
    const bool after = end < t.size() && is_word_char(t[end]);
    if (!before && !after) return true;
    return before != is_word_char(entity.front()) && is_word_char(entity.back()) != after;
}

// The positions of one pass over `text`: left to right, without overlap.
void find_hits(std::u32string_view text, std::u32string_view entity, std::vector<std::size_t>& hits) {
    hits.clear();
    const std::size_t n = text.size();
    if (entity.empty()) {
        for (std::size_t p = 0; p <= n; ++p)
            if (!(p > 0 && p < n && is_word_char(text[p - 1]) && is_word_char(text[p]))) hits.push_back(p);
        return;
    }
    for (std::size_t p = text.find(entity); p != std::u32string_view::npos;) {
        if (stands_alone(text, p, entity)) {
            hits.push_back(p);
            p = text.find(entity, p + entity.size());
        } else {
            p = text.find(entity, p + 1);
        }
    }
}

// rank -> entity index: by length, longest first; equal lengths keep their
// order. Lengths no longer than a few times the number of entities are
// counted into place (linear); longer ones are sorted.
std::vector<std::size_t> pass_order(std::span<const std::u32string_view> entities) {
    const std::size_t m = entities.size();
    std::vector<std::size_t> order(m);
    std::size_t longest = 0;
    for (const std::u32string_view e : entities) longest = std::max(longest, e.size());
    if (longest > 4 * m + 256) {
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return entities[a].size() > entities[b].size(); });
        return order;
    }
    // next[k]: where the next entity that is k shorter than the longest goes.
    std::vector<std::size_t> next(longest + 2, 0);
    for (const std::u32string_view e : entities) ++next[longest - e.size() + 1];
    for (std::size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
    for (std::size_t i = 0; i < m; ++i) order[next[longest - entities[i].size()]++] = i;
    return order;
}

// The entities grouped by length, longest first, each group indexed by hash;
// `order` maps rank to entity. An empty entity matches everywhere: it is
// marked in `candidate` (by rank) for a pass whatever the text.
std::vector<LengthGroup> group_by_length(std::span<const std::u32string_view> entities,
                                         const std::vector<std::size_t>& order, std::vector<char>& candidate) {
    const std::size_t m = entities.size();
    std::vector<std::uint64_t> hashes(m, 0);
    std::vector<LengthGroup> groups;
    std::vector<std::uint64_t> powers;  // powers[i]: kBase^i, up to the longest entity
    if (m > 0 && !entities[order[0]].empty()) {
        powers.resize(entities[order[0]].size());
        powers[0] = 1;
        for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * kBase;
    }
    for (std::size_t r = 0; r < m;) {
        const std::size_t len = entities[order[r]].size();
        std::size_t end = r;
        CharSet chars;
        for (; end < m && entities[order[end]].size() == len; ++end) {
            std::uint64_t h = 0;  // hash_of, in the same pass as the characters
            for (char32_t c : entities[order[end]]) {
                h = hash_step(h, c);
                chars.add(c);
            }
            hashes[end] = h;
        }
        chars.seal();
        if (len == 0) std::fill(candidate.begin() + static_cast<std::ptrdiff_t>(r), candidate.end(), 1);
        else groups.emplace_back(len, r, end, hashes, std::move(chars), powers[len - 1]);
        r = end;
    }
    return groups;
}

// One masking: the entities in pass order, grouped by length, and the text
// as the passes so far have left it. An entity gets a pass only when it is a
// candidate: when it may occur somewhere in the text as it now stands.
class Masking {
public:
    Masking(std::u32string_view text, std::span<const std::u32string_view> entities)
        : entities_(entities),
          order_(pass_order(entities)),
          candidate_(entities.size(), 0),
          groups_(group_by_length(entities, order_, candidate_)),
          working_(text) {}

    // Runs the passes; false when none replaced anything.
    bool run(const TokenOf& token_of) {
        nominate_in_text();
        bool changed = false;
        const std::size_t m = order_.size();
        for (std::size_t r = 0; r < m; ++r) {
            if (!candidate_[r]) continue;
            const std::u32string_view entity = entities_[order_[r]];
            find_hits(working_, entity, hits_);
            if (hits_.empty()) continue;
            const std::u32string_view token = token_of(order_[r]);
            replace_hits(entity.size(), token);
            changed = true;
            nominate_around_tokens(r, token);
        }
        return changed;
    }

    std::u32string& text() { return working_; }

private:
    // Marks as candidates the entities, among ranks after `after` (every rank
    // with kNone), equal by hash to in[q, q + len) for q in [first, last].
    void nominate(const LengthGroup& g, std::u32string_view in, std::size_t first, std::size_t last,
                  std::size_t after) {
        char* const candidate = candidate_.data();
        roll(in, g.length(), first, last, g.power(), [&](std::size_t, std::uint64_t h) {
            g.for_each(h, [&](std::size_t r) {
                if (after == kNone || r > after) candidate[r] = 1;
            });
        });
    }

    // The entities that occur somewhere in the text as given. A small group is
    // cheaper to look for entity by entity than by hash.
    void nominate_in_text() {
        for (const LengthGroup& g : groups_) {
            if (g.length() > working_.size()) continue;
            if (g.size() <= kSearchedDirectly) {
                for (std::size_t r = g.first_rank(); r < g.end_rank(); ++r)
                    if (std::u32string_view(working_).find(entity(r)) != std::u32string_view::npos) candidate_[r] = 1;
            } else {
                nominate(g, working_, 0, working_.size() - g.length(), kNone);
            }
        }
    }

    // Replaces the `len` characters at each hit by `token`; each hit then
    // notes where its token starts.
    void replace_hits(std::size_t len, std::u32string_view token) {
        next_.clear();
        next_.reserve(working_.size() - hits_.size() * len + hits_.size() * token.size());
        std::size_t from = 0;
        for (std::size_t& p : hits_) {
            next_.append(working_, from, p - from);
            from = p + len;
            p = next_.size();
            next_.append(token);
        }
        next_.append(working_, from, std::u32string::npos);
        working_.swap(next_);
    }

    // After the pass of rank `r` put `token` at the hits: a later entity may
    // now stand inside a token, across one of its edges, or (for an empty
    // token) across the cut. The text changed only there, so only there is it
    // looked at again. An entity across an edge holds the characters on both
    // sides of it.
    void nominate_around_tokens(std::size_t r, std::u32string_view token) {
        const std::size_t n = working_.size(), t = token.size();
        for (const LengthGroup& g : groups_) {
            if (g.end_rank() <= r + 1) continue;
            const std::size_t glen = g.length();
            if (glen > n) continue;
            if (glen <= t) nominate(g, token, 0, t - glen, r);  // the same inside every copy
            for (std::size_t s : hits_) {
                // Starting before the token (or the cut) and reaching into or past it.
                if (s > 0 && s < n && g.has(working_[s - 1]) && g.has(working_[s]))
                    nominate(g, working_, s >= glen - 1 ? s - (glen - 1) : 0, std::min(s - 1, n - glen), r);
                // Starting inside the token and reaching past it.
                const std::size_t e = s + t;
                if (t > 0 && e < n && g.has(working_[e - 1]) && g.has(working_[e])) {
                    const std::size_t first = std::max(s, e >= glen - 1 ? e - (glen - 1) : 0);
                    if (first + glen <= n) nominate(g, working_, first, std::min(e - 1, n - glen), r);
                }
            }
        }
    }

    std::u32string_view entity(std::size_t rank) const { return entities_[order_[rank]]; }

    std::span<const std::u32string_view> entities_;
    std::vector<std::size_t> order_;
    std::vector<char> candidate_;      // by rank
    std::vector<LengthGroup> groups_;  // longest first
    std::u32string working_;
    std::u32string next_;            // the text being built by a pass
    std::vector<std::size_t> hits_;  // a pass's positions; after its replacement, its tokens' starts
};

}  // namespace

std::optional<std::u32string> mask_entities(std::u32string_view text, std::span<const std::u32string_view> entities,
                                            const TokenOf& token_of) {
    Masking masking(text, entities);
    if (!masking.run(token_of)) return std::nullopt;
    return std::move(masking.text());
}

}  // namespace vexo::core
