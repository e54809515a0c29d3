#include "core/text.hpp"

#include <algorithm>

namespace vexo::core {

bool is_space(char32_t c) noexcept {
    if (c < 0x80) {
        // \t \n \v \f \r, the four information separators, and the blank.
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    }
    switch (c) {
        case 0x0085: case 0x00A0: case 0x1680:
        case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
        case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

bool is_line_break(char32_t c) noexcept {
    if (c < 0x80) {
        // Unlike `isspace`, the unit separator U+001F does not end a line.
        return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E);
    }
    return c == 0x0085 || c == 0x2028 || c == 0x2029;
}

std::size_t line_end(std::u32string_view text, std::size_t pos) noexcept {
    const std::size_t n = text.size();
    for (std::size_t i = pos; i < n; ++i) {
        const char32_t c = text[i];
        if (!is_line_break(c)) continue;
        if (c == U'\r' && i + 1 < n && text[i + 1] == U'\n') return i + 2;
        return i + 1;
    }
    return n;
}

std::u32string_view strip(std::u32string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::size_t common_line_prefix(std::span<const std::u32string_view> strings) noexcept {
    if (strings.empty()) return 0;
    const std::u32string_view head = strings.front();
    std::size_t prefix = 0;  // every string starts with head[0, prefix)
    bool has_line = false;
    for (;;) {
        // Every string must still have a line here; an exhausted one ends the walk.
        for (const auto s : strings) {
            if (prefix >= s.size()) return prefix;
        }
        const std::size_t end = line_end(head, prefix);
        const std::u32string_view line = head.substr(prefix, end - prefix);
        bool last_everywhere = true;
        for (const auto s : strings) {
            if (line_end(s, prefix) != end || s.substr(prefix, end - prefix) != line) return prefix;
            last_everywhere = last_everywhere && end == s.size();
        }
        if (line.back() == U'\n' || (last_everywhere && has_line)) {
            prefix = end;
            has_line = true;
        } else {
            return prefix;
        }
    }
}

namespace {

// Longest border between the tail of `first` and the head of `second`, by the
// prefix function of `second`: the state reached after feeding all of `first`
// through its matcher is the longest prefix of `second` ending there.
std::size_t overlap_in_windows(std::u32string_view first, std::u32string_view second,
                               std::vector<std::size_t>& border) {
    const std::size_t m = second.size();
    if (m == 0 || first.empty()) return 0;
    // Only the last m code points of `first` can take part in an overlap.
    if (first.size() > m) first = first.substr(first.size() - m);
    border.assign(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && second[i] != second[k]) k = border[k - 1];
        if (second[i] == second[k]) ++k;
        border[i] = k;
    }
    // `first` is no longer than `second`, so q stays below m until the last step.
    std::size_t q = 0;
    for (const char32_t c : first) {
        while (q > 0 && second[q] != c) q = border[q - 1];
        if (second[q] == c) ++q;
    }
    return q;
}

std::size_t find_overlap_with(std::u32string_view first, std::u32string_view second,
                              std::size_t min_overlap, std::size_t max_window,
                              std::vector<std::size_t>& border) {
    if (max_window == 0) return 0;
    if (first.size() > max_window) first = first.substr(first.size() - max_window);
    if (second.size() > max_window) second = second.substr(0, max_window);
    const std::size_t found = overlap_in_windows(first, second, border);
    // Length 0 never counts as an overlap, so a minimum of 0 behaves as 1.
    return found >= std::max<std::size_t>(min_overlap, 1) ? found : 0;
}

}  // namespace

std::size_t find_overlap(std::u32string_view first, std::u32string_view second,
                         std::size_t min_overlap, std::size_t max_window) {
    std::vector<std::size_t> border;
    return find_overlap_with(first, second, min_overlap, max_window, border);
}

std::vector<std::u32string_view> merge_overlapping_pieces(std::span<const std::u32string_view> values,
                                                          std::size_t min_overlap, std::size_t max_window) {
    std::vector<std::u32string_view> pieces;
    const std::size_t n = values.size();
    if (n == 0) return pieces;
    const std::size_t prefix_len = common_line_prefix(values);
    pieces.reserve(n + 1);
    auto keep = [&](std::u32string_view piece) {
        const std::u32string_view kept = strip(piece);
        if (!kept.empty()) pieces.push_back(kept);
    };
    keep(values[0].substr(0, prefix_len));
    // Every pair compares the strings as they stand after the prefix, so a
    // cut never changes a later comparison.
    std::vector<std::size_t> border;
    for (std::size_t i = 0; i < n; ++i) {
        std::u32string_view piece = values[i].substr(prefix_len);
        if (i + 1 < n) {
            const std::size_t cut =
                find_overlap_with(piece, values[i + 1].substr(prefix_len), min_overlap, max_window, border);
            piece.remove_suffix(cut);
        }
        keep(piece);
    }
    return pieces;
}

std::u32string merge_overlapping_strings(std::span<const std::u32string_view> values,
                                         std::u32string_view delimiter,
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
