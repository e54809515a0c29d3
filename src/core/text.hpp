// Code-point text helpers and the overlap merge of chunk contents.
//
// Everything here works on sequences of code points, one element each, so
// lengths, windows and cuts count code points exactly as the interpreter's
// `str` does. Whitespace and line breaks follow the interpreter's own
// definitions (`str.isspace`, `str.splitlines`) for CPython 3.13 / Unicode 15.1.
//
// The UTF-32 functions are the reference API. The `Chars<C>` forms do the same
// on elements of 1, 2 or 4 bytes, the widths in which the interpreter stores
// text, so its strings can be read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::core {

// True exactly for the code points whose `str.isspace()` is true.
// Values outside the Unicode range are not whitespace.
bool is_space(char32_t c) noexcept;

// True exactly for the code points at which `str.splitlines()` ends a line:
// \n \v \f \r, U+001C..U+001E, U+0085, U+2028, U+2029. A "\r\n" pair is one
// break; `line_end` handles that.
bool is_line_break(char32_t c) noexcept;

// End (exclusive) of the line that starts at `pos`, its line break included,
// as `splitlines(keepends=True)` cuts it: "\r\n" is one break. Returns
// `text.size()` when no break follows. Requires `pos < text.size()`.
std::size_t line_end(std::u32string_view text, std::size_t pos) noexcept;

// `str.strip()` without argument: `text` less leading and trailing whitespace.
std::u32string_view strip(std::u32string_view text) noexcept;

// Length of the common line prefix of `strings`: the whole lines, ends kept,
// that every string starts with. A line joins only when it ends with "\n"
// (so "\r\n" too), or when it is the last line of every string and at least
// one line already joined. An empty list, or one holding an empty string,
// has no prefix. Reads no further than the first line that differs.
std::size_t common_line_prefix(std::span<const std::u32string_view> strings) noexcept;

// Length of the longest suffix of `first` that is also a prefix of `second`,
// looking only at the last `max_window` code points of `first` and the first
// `max_window` of `second`; 0 when that length is below `min_overlap` (0 acts
// as 1) or when `max_window` is 0. Same result as trying every length from
// the longest candidate down, but in time linear in the window.
std::size_t find_overlap(std::u32string_view first, std::u32string_view second, std::size_t min_overlap = 1,
                         std::size_t max_window = 200);

// The pieces of the overlap merge below, before they are joined: the common
// line prefix, then each value less that prefix and less its overlap with the
// next value, each stripped, the empty ones dropped. The views point into
// `values`.
std::vector<std::u32string_view> merge_overlapping_pieces(std::span<const std::u32string_view> values,
                                                          std::size_t min_overlap = 1, std::size_t max_window = 200);

// The overlap merge of a list of contents, in list order:
//  1. the common line prefix is taken off the front of every string;
//  2. for each adjacent pair (i, i+1), the overlap of the two strings as they
//     stood after step 1 is cut from the end of string i (never from a start);
//  3. the prefix goes first, every piece is stripped, empty pieces are dropped
//     and the rest are joined with `delimiter`.
// An empty list gives "", one value gives its pieces (in practice the
// stripped value).
std::u32string merge_overlapping_strings(std::span<const std::u32string_view> values,
                                         std::u32string_view delimiter = U"\n", std::size_t min_overlap = 1,
                                         std::size_t max_window = 200);

// --- the same on code points stored 1, 2 or 4 bytes each -----------------------

template <class C>
struct Chars {
    const C* data = nullptr;
    std::size_t size = 0;
};

// A piece of a merge: `size` code points of values[value] from `begin`.
struct Piece {
    std::size_t value;
    std::size_t begin;
    std::size_t size;
};

// As common_line_prefix above.
template <class C>
std::size_t common_line_prefix(std::span<const Chars<C>> strings) noexcept;

// As find_overlap above; `scratch` is reused between calls.
template <class C>
std::size_t find_overlap(Chars<C> first, Chars<C> second, std::size_t min_overlap, std::size_t max_window,
                         std::vector<std::size_t>& scratch);

// As merge_overlapping_pieces above, each piece given by its place in `values`.
template <class C>
std::vector<Piece> merge_overlapping_pieces(std::span<const Chars<C>> values, std::size_t min_overlap,
                                            std::size_t max_window);

// `values` joined with `delimiter` between neighbours; nothing is dropped.
std::u32string concatenate(std::span<const std::u32string_view> values, std::u32string_view delimiter = U"-");

}  // namespace vexo::core
