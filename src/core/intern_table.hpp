// Insertion-ordered interning of keys into dense indices 0..n-1.
//
// The table stores only (hash, index) pairs; the caller keeps the keys and
// supplies the equality test, so the same table serves plain C++ keys and keys
// whose comparison must go through a host interpreter. Indices are handed out
// in first-insertion order, which is what first-occurrence de-duplication needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexo::core {

class InternTable {
public:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    struct Result {
        std::size_t index;
        bool inserted;
    };

    explicit InternTable(std::size_t expected = 0) { reserve(expected); }

    std::size_t size() const noexcept { return count_; }

    void reserve(std::size_t expected) {
        std::size_t want = 8;
        while (want < expected * 2) want <<= 1;
        if (want > slots_.size()) rehash(want);
        hashes_.reserve(expected);
    }

    // Finds the key with `hash` for which `equal(index)` holds, or gives it the
    // next index. `equal` may fail by throwing; the table is then unchanged.
    // `equal` may also change the table (insert through it): the probe then
    // starts again over the table as it now is, as a dictionary lookup does.
    template <class Equal>
    Result find_or_insert(std::uint64_t hash, Equal&& equal) {
        for (;;) {
            if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
            const std::size_t mask = slots_.size() - 1;
            std::size_t pos = mix(hash) & mask;
            bool changed = false;
            while (!changed) {
                const Slot s = slots_[pos];  // a copy: the slots may move under `equal`
                if (s.index == kEmpty) {
                    hashes_.push_back(hash);
                    slots_[pos] = {tag(hash), static_cast<std::uint32_t>(count_)};
                    ++version_;
                    return {count_++, true};
                }
                if (s.tag == tag(hash)) {
                    const std::uint64_t before = version_;
                    const bool same = equal(static_cast<std::size_t>(s.index));
                    changed = version_ != before;
                    if (same && !changed) return {s.index, false};
                }
                pos = (pos + 1) & mask;
            }
        }
    }

    // Starts loading the slot where a key with `hash` would be probed first,
    // so that a batch of look-ups overlaps its cache misses.
    void prefetch(std::uint64_t hash) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[mix(hash) & (slots_.size() - 1)]);
    }

    // Looks a key up without inserting; returns kEmpty when absent. As above,
    // a change of the table under `equal` restarts the probe.
    template <class Equal>
    std::size_t find(std::uint64_t hash, Equal&& equal) const {
        for (;;) {
            if (slots_.empty()) return kEmpty;
            const std::size_t mask = slots_.size() - 1;
            std::size_t pos = mix(hash) & mask;
            bool changed = false;
            while (!changed) {
                const Slot s = slots_[pos];
                if (s.index == kEmpty) return kEmpty;
                if (s.tag == tag(hash)) {
                    const std::uint64_t before = version_;
                    const bool same = equal(static_cast<std::size_t>(s.index));
                    changed = version_ != before;
                    if (same && !changed) return s.index;
                }
                pos = (pos + 1) & mask;
            }
        }
    }

private:
    // Eight bytes a slot: a fold of the hash screens candidates before `equal`;
    // full hashes are kept by index for growth.
    struct Slot {
        std::uint32_t tag;
        std::uint32_t index;
    };

    static std::uint32_t tag(std::uint64_t h) noexcept { return static_cast<std::uint32_t>(h ^ (h >> 32)); }

    static std::size_t mix(std::uint64_t h) noexcept {
        // Host hashes of small integers are the integers themselves: spread them.
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<std::size_t>(h);
    }

    void rehash(std::size_t n) {
        ++version_;
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(n, Slot{0, kEmpty});
        std::size_t mask = n - 1;
        for (const Slot& s : old) {
            if (s.index == kEmpty) continue;
            std::size_t pos = mix(hashes_[s.index]) & mask;
            while (slots_[pos].index != kEmpty) pos = (pos + 1) & mask;
            slots_[pos] = s;
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::uint64_t> hashes_;  // by index, for growth
    std::size_t count_ = 0;
    std::uint64_t version_ = 0;  // changes with every insertion and growth
};

}  // namespace vexo::core
