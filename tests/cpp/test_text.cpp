// Code-point text helpers and the overlap merge of chunk contents.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "core/text.hpp"

using vexo::core::common_line_prefix;
using vexo::core::concatenate;
using vexo::core::find_overlap;
using vexo::core::is_line_break;
using vexo::core::is_space;
using vexo::core::line_end;
using vexo::core::merge_overlapping_strings;
using vexo::core::strip;

namespace {

// `str.isspace()` and the `str.splitlines()` breaks, as CPython 3.13 reports
// them over the whole code space.
const std::vector<char32_t> kPythonSpace = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                                            0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                                            0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                            0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
const std::vector<char32_t> kPythonBreaks = {0xa, 0xb, 0xc, 0xd, 0x1c, 0x1d, 0x1e, 0x85, 0x2028, 0x2029};

bool contains(const std::vector<char32_t>& set, char32_t c) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

std::u32string merge(std::vector<std::u32string_view> values, std::u32string_view delimiter = U"\n",
                     std::size_t min_overlap = 1, std::size_t max_window = 200) {
    return merge_overlapping_strings(values, delimiter, min_overlap, max_window);
}

std::size_t prefix_of(std::vector<std::u32string_view> values) { return common_line_prefix(values); }

// A plain transcription of the merge rule: line lists, a descending scan for
// the overlap and whitespace from the list above; no shared code with the
// implementation under test.
namespace oracle {

std::vector<std::u32string> splitlines_keepends(const std::u32string& s) {
    std::vector<std::u32string> lines;
    std::u32string cur;
    for (std::size_t i = 0; i < s.size(); ++i) {
        cur += s[i];
        if (contains(kPythonBreaks, s[i])) {
            if (s[i] == U'\r' && i + 1 < s.size() && s[i + 1] == U'\n') {
                cur += U'\n';
                ++i;
            }
            lines.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::u32string py_strip(const std::u32string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && contains(kPythonSpace, s[b])) ++b;
    while (e > b && contains(kPythonSpace, s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::u32string common_prefix(const std::vector<std::u32string>& strings) {
    if (strings.empty()) return {};
    std::vector<std::vector<std::u32string>> lines;
    std::size_t fewest = SIZE_MAX;
    for (const auto& s : strings) {
        lines.push_back(splitlines_keepends(s));
        fewest = std::min(fewest, lines.back().size());
    }
    std::vector<std::u32string> prefix;
    for (std::size_t pos = 0; pos < fewest; ++pos) {
        const std::u32string& line = lines[0][pos];
        bool all_equal = true;
        bool all_last = true;
        for (const auto& l : lines) {
            all_equal = all_equal && l[pos] == line;
            all_last = all_last && pos == l.size() - 1;
        }
        if (!all_equal) break;
        if (line.back() == U'\n') {
            prefix.push_back(line);
        } else if (all_last && !prefix.empty()) {
            prefix.push_back(line);
        } else {
            break;
        }
    }
    std::u32string out;
    for (const auto& l : prefix) out += l;
    return out;
}

std::u32string find_overlap(const std::u32string& a, const std::u32string& b, std::size_t min_overlap,
                            std::size_t max_window) {
    // Python slicing: a[-0:] is all of a, b[:0] is empty.
    const std::u32string wa = max_window == 0 ? a : a.substr(a.size() - std::min(a.size(), max_window));
    const std::u32string wb = b.substr(0, std::min(b.size(), max_window));
    const std::size_t longest = std::min(wa.size(), wb.size());
    for (std::size_t len = longest + 1; len-- > min_overlap;) {
        const std::u32string tail = len == 0 ? wa : wa.substr(wa.size() - len);
        if (tail == wb.substr(0, len)) return tail;
    }
    return {};
}

std::u32string merge(const std::vector<std::u32string>& values, const std::u32string& delimiter,
                     std::size_t min_overlap, std::size_t max_window) {
    std::vector<std::u32string> strings = values;
    const std::u32string prefix = common_prefix(strings);
    for (auto& s : strings) s = s.substr(prefix.size());
    const std::vector<std::u32string> uncut = strings;
    for (std::size_t i = 0; i + 1 < strings.size(); ++i) {
        const std::u32string overlap = find_overlap(uncut[i], uncut[i + 1], min_overlap, max_window);
        if (!overlap.empty()) strings[i] = strings[i].substr(0, strings[i].size() - overlap.size());
    }
    strings.insert(strings.begin(), prefix);
    std::u32string out;
    bool first = true;
    for (const auto& s : strings) {
        const std::u32string piece = py_strip(s);
        if (piece.empty()) continue;
        if (!first) out += delimiter;
        out += piece;
        first = false;
    }
    return out;
}

}  // namespace oracle

// Random text over a small alphabet heavy in letters and line feeds, with
// every whitespace and break code point, non-BMP letters, and look-alikes
// that are not whitespace (zero-width space, BOM).
struct TextGen {
    std::mt19937_64 rng;
    std::vector<char32_t> alphabet;

    explicit TextGen(std::uint64_t seed) : rng(seed) {
        alphabet = {U'a',  U'a',    U'a',     U'b',    U'b',   U'\n',  U'\n', U' ',
                    U'\r', 0x1F600, 0x10FFFF, 0x10000, 0x200B, 0xFEFF, 0xE9};
        alphabet.insert(alphabet.end(), kPythonSpace.begin(), kPythonSpace.end());
    }
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    std::u32string text(std::size_t max_len) {
        std::u32string s(below(max_len + 1), U'a');
        for (auto& c : s) c = alphabet[below(alphabet.size())];
        return s;
    }
    // Pieces of one base text taken at nearby offsets, so neighbours overlap,
    // often behind a shared head of lines.
    std::vector<std::u32string> values() {
        const std::size_t n = below(5);
        const std::u32string base = text(40);
        std::u32string head;
        if (below(2) == 0) {
            head = text(6);
            for (std::size_t k = below(3); k > 0; --k) head += text(4) + (below(3) == 0 ? U"\r\n" : U"\n");
        }
        std::vector<std::u32string> out;
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            switch (below(5)) {
                case 0: out.push_back(text(10)); break;
                case 1: out.push_back(out.empty() ? head : out.back()); break;
                default: {
                    at = std::min(base.size(), at + below(8));
                    out.push_back(head + base.substr(at, below(20)));
                }
            }
        }
        return out;
    }
};

}  // namespace

TEST(text_space_and_line_breaks_match_the_interpreter_over_all_code_points) {
    std::size_t wrong_space = 0, wrong_break = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        wrong_space += is_space(c) != contains(kPythonSpace, c);
        wrong_break += is_line_break(c) != contains(kPythonBreaks, c);
    }
    CHECK(wrong_space == 0);
    CHECK(wrong_break == 0);
    for (const char32_t c : {char32_t{0x110000}, char32_t{0xD800}, char32_t{0xFFFFFFFF}}) {
        CHECK(!is_space(c));
        CHECK(!is_line_break(c));
    }
}

TEST(text_line_end_and_strip) {
    CHECK(line_end(U"ab\r\ncd", 0) == 4);  // \r\n is one break
    CHECK(line_end(U"ab\rcd", 0) == 3);
    CHECK(line_end(U"ab\n\ncd", 3) == 4);
    CHECK(line_end(U"ab\u2029", 0) == 3);
    CHECK(line_end(U"ab\x1f"
                   U"cd",
                   0) == 5);  // unit separator is space, not a break
    CHECK(line_end(U"abc", 1) == 3);
    CHECK(strip(U" \t\u3000\U0001F600x\u00a0\u2028 ") == U"\U0001F600x");
    CHECK(strip(U"\u200bx\ufeff") == U"\u200bx\ufeff");  // not whitespace in Python
    CHECK(strip(U" \n\x1c ").empty());
    CHECK(strip(U"").empty());
}

TEST(text_merger_worked_examples) {
    CHECK(merge({}).empty());
    CHECK(merge({U"  abc  "}) == U"abc");
    CHECK(merge({U"Hello world", U"world peace"}) == U"Hello\nworld peace");
    CHECK(merge({U"The quick brown fox", U"brown fox jumps"}) == U"The quick\nbrown fox jumps");
    CHECK(merge({U"line one\nline two", U"line two\nline three"}) == U"line one\nline two\nline three");
    CHECK(merge({U"Title\nPart one", U"Title\nPart two"}) == U"Title\nPart one\nPart two");
    CHECK(merge({U"a\nb", U"a\nb"}) == U"a\nb");
    CHECK(merge({U"abc", U"abc"}) == U"abc");
    CHECK(merge({U"a\nb", U"a\nb\nc"}) == U"a\nb\nc");
    CHECK(merge({U"ab", U"bc", U"cd"}) == U"a\nb\ncd");
    CHECK(merge({U"abc", U"abcdef"}) == U"abcdef");
    CHECK(merge({U"xxxxabcd", U"abcdyyyy"}, U"\n", 1, 3) == U"xxxxabcd\nabcdyyyy");
    CHECK(merge({U"Hello ab", U"ab there"}, U"\n", 3) == U"Hello ab\nab there");
    CHECK(merge({U"Hello ab", U"ab there"}) == U"Hello\nab there");
    CHECK(merge({U"a\rb", U"a\rc"}) == U"a\rb\na\rc");
    CHECK(merge({U"one two", U"two three", U"three four"}, U" | ") == U"one | two | three four");
    // An empty value leaves no common prefix and vanishes from the join.
    CHECK(merge({U"x\ny", U"", U"x\nz"}) == U"x\ny\nx\nz");
    CHECK(merge({U"", U"   ", U"\n"}).empty());
}

TEST(text_common_prefix_is_whole_lines) {
    CHECK(prefix_of({}) == 0);
    CHECK(prefix_of({U"Title\nPart one", U"Title\nPart two"}) == 6);
    CHECK(prefix_of({U"a\nb", U"a\nb"}) == 3);      // identical multi-line strings: all of it
    CHECK(prefix_of({U"abc", U"abc"}) == 0);        // one line without an end: none
    CHECK(prefix_of({U"a\nb", U"a\nb\nc"}) == 2);   // "b" and "b\n" differ
    CHECK(prefix_of({U"a\rb", U"a\rc"}) == 0);      // a lone \r line is no prefix line
    CHECK(prefix_of({U"a\r\nb", U"a\r\nc"}) == 3);  // \r\n ends with a line feed
    CHECK(prefix_of({U"a\r\nb", U"a\rb"}) == 0);
    CHECK(prefix_of({U"a\n\rb", U"a\n\rb"}) == 2);  // "\r" ends no prefix line unless it is last
    CHECK(prefix_of({U"a\n\r", U"a\n\r"}) == 3);    // ...and then only after a full line
    CHECK(prefix_of({U"\r", U"\r"}) == 0);
    CHECK(prefix_of({U"a\n\rb", U"a\n\rc"}) == 2);
    CHECK(prefix_of({U"a\nb\u2028", U"a\nb\u2028"}) == 4);
    CHECK(prefix_of({U"a\nb", U""}) == 0);
    CHECK(prefix_of({U"only\n"}) == 5);
    // Where the prefix stops short of a lone \r line, the rest is its own piece.
    CHECK(merge({U"a\n\r b"}) == U"a\nb");
}

TEST(text_find_overlap_bounds) {
    CHECK(find_overlap(U"Hello world", U"world peace") == 5);
    CHECK(find_overlap(U"abc", U"abc") == 3);
    CHECK(find_overlap(U"abc", U"xyz") == 0);
    CHECK(find_overlap(U"", U"abc") == 0);
    CHECK(find_overlap(U"abc", U"") == 0);
    CHECK(find_overlap(U"aaaa", U"aaaaaa") == 4);
    CHECK(find_overlap(U"xxxxabcd", U"abcdyyyy", 1, 3) == 0);
    CHECK(find_overlap(U"xxxxabcd", U"abcdyyyy", 1, 4) == 4);
    CHECK(find_overlap(U"abab", U"ababx", 1, 3) == 2);  // "bab" against "aba"
    CHECK(find_overlap(U"abab", U"ababx", 1, 4) == 4);
    CHECK(find_overlap(U"abcab", U"abcabz", 1, 3) == 2);
    CHECK(find_overlap(U"ab", U"ab", 0, 200) == 2);
    CHECK(find_overlap(U"ab", U"bx", 2, 200) == 0);
    CHECK(find_overlap(U"ab", U"ab", 1, 0) == 0);
    CHECK(find_overlap(U"ab", U"ab", 3, 200) == 0);
    CHECK(find_overlap(U"x\U0001F600", U"\U0001F600y") == 1);  // one code point, not two units
}

TEST(text_overlap_agrees_with_descending_scan) {
    TextGen gen(20240611);
    // Two letters make long, nested borders, where a prefix-function search
    // is easiest to get wrong.
    gen.alphabet = {U'a', U'b'};
    std::size_t mismatches = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::u32string a = gen.text(24);
        const std::u32string b = gen.below(2) ? a.substr(gen.below(a.size() + 1)) + gen.text(6) : gen.text(24);
        const std::size_t window = std::vector<std::size_t>{0, 1, 2, 3, 5, 8, 13, 200}[gen.below(8)];
        const std::size_t min_overlap = gen.below(5);
        const std::size_t got = find_overlap(a, b, min_overlap, window);
        mismatches += got != oracle::find_overlap(a, b, min_overlap, window).size();
    }
    CHECK(mismatches == 0);
}

TEST(text_merge_agrees_with_descending_scan) {
    TextGen gen(7);
    const std::vector<std::size_t> windows = {0, 1, 2, 3, 5, 8, 200, SIZE_MAX};
    const std::vector<std::u32string> delimiters = {U"\n", U" | ", U"", U"\U0001F600"};
    std::size_t mismatches = 0;
    std::size_t with_overlap = 0;
    std::size_t with_prefix = 0;
    for (int round = 0; round < 30000; ++round) {
        const std::vector<std::u32string> values = gen.values();
        const std::vector<std::u32string_view> views(values.begin(), values.end());
        const std::size_t window = windows[gen.below(windows.size())];
        const std::size_t min_overlap = gen.below(5);
        const std::u32string& delimiter = delimiters[gen.below(delimiters.size())];
        const std::u32string got = merge_overlapping_strings(views, delimiter, min_overlap, window);
        if (got != oracle::merge(values, delimiter, min_overlap, window)) {
            if (++mismatches <= 3) std::fprintf(stderr, "merge mismatch in round %d\n", round);
        }
        with_prefix += !oracle::common_prefix(values).empty();
        for (std::size_t i = 0; i + 1 < values.size(); ++i) {
            with_overlap += !oracle::find_overlap(values[i], values[i + 1], 1, 200).empty();
        }
    }
    CHECK(mismatches == 0);
    // The generator must actually exercise both rules.
    CHECK(with_prefix > 1000);
    CHECK(with_overlap > 5000);
}

TEST(text_merge_leaves_inputs_alone_and_concatenates) {
    const std::u32string a = U"ab", b = U"bc";
    std::vector<std::u32string_view> values = {a, b};
    CHECK(merge_overlapping_strings(values) == U"a\nbc");
    CHECK(values[0] == U"ab" && values[1] == U"bc");

    std::vector<std::u32string_view> parts = {U"a", U"", U"b"};
    CHECK(concatenate(parts) == U"a--b");
    CHECK(concatenate(parts, U", ") == U"a, , b");
    CHECK(concatenate(std::vector<std::u32string_view>{}).empty());
    CHECK(concatenate(std::vector<std::u32string_view>{U"x"}) == U"x");
}

TEST(text_million_code_point_contents) {
    // Overlaps and prefixes far beyond the default window must stay linear.
    constexpr std::size_t kHalf = 500000;
    std::u32string left, right;
    for (std::size_t i = 0; i < 2 * kHalf; ++i)
        left += (i % 7 == 0) ? U'\U0001F600' : static_cast<char32_t>(U'a' + i % 5);
    right = left.substr(kHalf) + U"tail";
    std::vector<std::u32string_view> pair = {left, right};
    CHECK(find_overlap(left, right, 1, SIZE_MAX) == kHalf);
    CHECK(find_overlap(left, right, 1, 2 * kHalf + 4) == kHalf);
    // The default window sees only the ends of both strings.
    CHECK(find_overlap(left, right) ==
          oracle::find_overlap(left.substr(left.size() - 200), right.substr(0, 200), 1, 200).size());
    const std::u32string merged = merge_overlapping_strings(pair, U"\n", 1, SIZE_MAX);
    CHECK(merged == left.substr(0, kHalf) + U"\n" + right);

    // A long shared head made of many short lines, and one very long line.
    std::u32string head;
    for (int i = 0; i < 200000; ++i) head += U"ln\n";
    const std::u32string x = head + U"x", y = head + U"y";
    std::vector<std::u32string_view> lines = {x, y, x};
    CHECK(common_line_prefix(lines) == head.size());
    const std::u32string line(1000000, U'q');
    const std::u32string line_z = line + U"z";
    std::vector<std::u32string_view> long_lines = {line, line_z};
    CHECK(common_line_prefix(long_lines) == 0);
    CHECK(merge_overlapping_strings(long_lines, U"\n", 1, 2000) == line.substr(0, line.size() - 2000) + U"\n" + line_z);
}
