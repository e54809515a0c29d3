#include "core/text.hpp"

#include <algorithm>
#include <cstring>

namespace vexo::core {

bool is_space(char32_t c) noexcept {
    if (c < 0x80) {
        // \t \n \v \f \r, the four information separators, and the blank.
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    }
    switch (c) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2000:
        case 0x2001:
        case 0x2002:
        case 0x2003:
        case 0x2004:
        case 0x2005:
        case 0x2006:
        case 0x2007:
        case 0x2008:
        case 0x2009:
        case 0x200A:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return false;
    }
}

bool is_line_break(char32_t c) noexcept {
    if (c < 0x80) {
        // Unlike `isspace`, the unit separator U+001F does not end a line.
        return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E);
    }
    return c == 0x0085 || c == 0x2028 || c == 0x2029;
}

namespace {

// Line breaks and whitespace tested inline: these run once per code point.
inline bool breaks_line(char32_t c) noexcept {
    if (c < 0x80) return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E);
    return c == 0x0085 || c == 0x2028 || c == 0x2029;
}

inline bool spaces(char32_t c) noexcept {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return is_space(c);
}

template <class C>
std::size_t line_end_in(const C* text, std::size_t n, std::size_t pos) noexcept {
    for (std::size_t i = pos; i < n; ++i) {
        const char32_t c = text[i];
        if (!breaks_line(c)) continue;
        if (c == U'\r' && i + 1 < n && text[i + 1] == U'\n') return i + 2;
        return i + 1;
    }
    return n;
}

// [begin, end) less leading and trailing whitespace, as offsets.
template <class C>
void strip_in(const C* text, std::size_t& begin, std::size_t& end) noexcept {
    while (begin < end && spaces(text[begin])) ++begin;
    while (end > begin && spaces(text[end - 1])) --end;
}

template <class C>
bool same(const C* a, const C* b, std::size_t n) noexcept {
    return n == 0 || std::memcmp(a, b, n * sizeof(C)) == 0;
}

// Longest border between the tail of `first` and the head of `second`, by the
// prefix function of `second`: the state reached after feeding all of `first`
// through its matcher is the longest prefix of `second` ending there.
template <class C>
std::size_t overlap_in_windows(const C* first, std::size_t first_n, const C* second, std::size_t m,
                               std::vector<std::size_t>& border) {
    if (m == 0 || first_n == 0) return 0;
    // Only the last m code points of `first` can take part in an overlap.
    if (first_n > m) {
        first += first_n - m;
        first_n = m;
    }
    border.assign(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && second[i] != second[k]) k = border[k - 1];
        if (second[i] == second[k]) ++k;
        border[i] = k;
    }
    // `first` is no longer than `second`, so q stays below m until the last step.
    std::size_t q = 0;
    for (std::size_t i = 0; i < first_n; ++i) {
        const C c = first[i];
        while (q > 0 && second[q] != c) q = border[q - 1];
        if (second[q] == c) ++q;
    }
    return q;
}

template <class C>
Chars<C> chars(std::basic_string_view<C> v) noexcept {
    return {v.data(), v.size()};
}

}  // namespace

std::size_t line_end(std::u32string_view text, std::size_t pos) noexcept {
    return line_end_in(text.data(), text.size(), pos);
}

std::u32string_view strip(std::u32string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    strip_in(text.data(), begin, end);
    return text.substr(begin, end - begin);
}

namespace {

template <class C>
const C* ptr(const Chars<C>& s) noexcept {
    return s.data;
}
template <class C>
std::size_t len(const Chars<C>& s) noexcept {
    return s.size;
}
const char32_t* ptr(std::u32string_view s) noexcept { return s.data(); }
std::size_t len(std::u32string_view s) noexcept { return s.size(); }

template <class S>
std::size_t common_prefix_of(std::span<const S> strings) noexcept {
    if (strings.empty()) return 0;
    const auto* head = ptr(strings.front());
    const std::size_t head_size = len(strings.front());
    std::size_t prefix = 0;  // every string starts with head[0, prefix)
    bool has_line = false;
    for (;;) {
        // Every string must still have a line here; an exhausted one ends the walk.
        for (const auto& s : strings) {
            if (prefix >= len(s)) return prefix;
        }
        const std::size_t end = line_end_in(head, head_size, prefix);
        bool last_everywhere = true;
        for (const auto& s : strings) {
            // Equal code points up to `end` break at the same places, except that a
            // final "\r" joins a "\n" that follows it in this string only.
            if (end > len(s) || !same(ptr(s) + prefix, head + prefix, end - prefix)) return prefix;
            if (head[end - 1] == U'\r' && end < len(s) && ptr(s)[end] == U'\n') return prefix;
            last_everywhere = last_everywhere && end == len(s);
        }
        if (head[end - 1] == U'\n' || (last_everywhere && has_line)) {
            prefix = end;
            has_line = true;
        } else {
            return prefix;
        }
    }
}

}  // namespace

template <class C>
std::size_t common_line_prefix(std::span<const Chars<C>> strings) noexcept {
    return common_prefix_of(strings);
}

template <class C>
std::size_t find_overlap(Chars<C> first, Chars<C> second, std::size_t min_overlap, std::size_t max_window,
                         std::vector<std::size_t>& scratch) {
    if (max_window == 0) return 0;
    if (first.size > max_window) {
        first.data += first.size - max_window;
        first.size = max_window;
    }
    if (second.size > max_window) second.size = max_window;
    const std::size_t found = overlap_in_windows(first.data, first.size, second.data, second.size, scratch);
    // Length 0 never counts as an overlap, so a minimum of 0 behaves as 1.
    return found >= std::max<std::size_t>(min_overlap, 1) ? found : 0;
}

template <class C>
std::vector<Piece> merge_overlapping_pieces(std::span<const Chars<C>> values, std::size_t min_overlap,
                                            std::size_t max_window) {
    std::vector<Piece> pieces;
    const std::size_t n = values.size();
    if (n == 0) return pieces;
    const std::size_t prefix_len = common_line_prefix(values);
    pieces.reserve(n + 1);
    auto keep = [&](std::size_t value, std::size_t begin, std::size_t end) {
        strip_in(values[value].data, begin, end);
        if (end > begin) pieces.push_back({value, begin, end - begin});
    };
    keep(0, 0, prefix_len);
    // Every pair compares the strings as they stand after the prefix, so a
    // cut never changes a later comparison.
    std::vector<std::size_t> border;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t end = values[i].size;
        if (i + 1 < n) {
            const Chars<C> rest{values[i].data + prefix_len, values[i].size - prefix_len};
            const Chars<C> next{values[i + 1].data + prefix_len, values[i + 1].size - prefix_len};
            end -= find_overlap(rest, next, min_overlap, max_window, border);
        }
        keep(i, prefix_len, end);
    }
    return pieces;
}

#define VEXO_TEXT_INSTANTIATE(C)                                                                                   \
    template std::size_t common_line_prefix<C>(std::span<const Chars<C>>) noexcept;                                \
    template std::size_t find_overlap<C>(Chars<C>, Chars<C>, std::size_t, std::size_t, std::vector<std::size_t>&); \
    template std::vector<Piece> merge_overlapping_pieces<C>(std::span<const Chars<C>>, std::size_t, std::size_t);
VEXO_TEXT_INSTANTIATE(std::uint8_t)
VEXO_TEXT_INSTANTIATE(std::uint16_t)
VEXO_TEXT_INSTANTIATE(std::uint32_t)
VEXO_TEXT_INSTANTIATE(char32_t)
#undef VEXO_TEXT_INSTANTIATE

namespace {

std::vector<Chars<char32_t>> all_chars(std::span<const std::u32string_view> strings) {
    std::vector<Chars<char32_t>> out;
    out.reserve(strings.size());
    for (const auto s : strings) out.push_back(chars(s));
    return out;
}

}  // namespace

std::size_t common_line_prefix(std::span<const std::u32string_view> strings) noexcept {
    return common_prefix_of(strings);
}

std::size_t find_overlap(std::u32string_view first, std::u32string_view second, std::size_t min_overlap,
                         std::size_t max_window) {
    std::vector<std::size_t> border;
    return find_overlap(chars(first), chars(second), min_overlap, max_window, border);
}

std::vector<std::u32string_view> merge_overlapping_pieces(std::span<const std::u32string_view> values,
                                                          std::size_t min_overlap, std::size_t max_window) {
    const std::vector<Chars<char32_t>> views = all_chars(values);
    std::vector<std::u32string_view> out;
    for (const Piece& p : merge_overlapping_pieces<char32_t>(views, min_overlap, max_window))
        out.push_back(values[p.value].substr(p.begin, p.size));
    return out;
}

std::u32string merge_overlapping_strings(std::span<const std::u32string_view> values, std::u32string_view delimiter,
                                         std::size_t min_overlap, std::size_t max_window) {
    const std::vector<std::u32string_view> pieces = merge_overlapping_pieces(values, min_overlap, max_window);
    return concatenate(pieces, delimiter);
}

std::u32string concatenate(std::span<const std::u32string_view> values, std::u32string_view delimiter) {
    std::size_t total = 0;
    for (const auto v : values) total += v.size();
    if (!values.empty()) total += delimiter.size() * (values.size() - 1);
    std::u32string out;
    out.reserve(total);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.append(delimiter);
        out.append(values[i]);
    }
    return out;
}

}  // namespace vexo::core
