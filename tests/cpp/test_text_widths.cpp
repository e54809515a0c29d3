// The text functions on code points stored 1 and 2 bytes each agree with the
// UTF-32 reference on random text, line breaks and whitespace of every width.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/text.hpp"

namespace {

using vexo::core::Chars;

template <class C>
std::vector<std::basic_string<C>> random_values(std::mt19937& rng, const std::vector<char32_t>& alphabet) {
    std::vector<std::basic_string<C>> values(rng() % 5);
    std::basic_string<C> shared;
    if (rng() % 2) {
        for (std::size_t i = rng() % 4; i > 0; --i) shared.push_back(static_cast<C>(alphabet[rng() % alphabet.size()]));
        shared.push_back(static_cast<C>(U'\n'));
    }
    for (std::size_t v = 0; v < values.size(); ++v) {
        std::basic_string<C> s = shared;
        if (v > 0 && rng() % 2) s += values[v - 1].substr(std::min<std::size_t>(values[v - 1].size(), rng() % 6));
        for (std::size_t i = rng() % 10; i > 0; --i) s.push_back(static_cast<C>(alphabet[rng() % alphabet.size()]));
        values[v] = s;
    }
    return values;
}

template <class C>
void agree_with_utf32(const std::vector<char32_t>& alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::size_t> scratch;
    for (int round = 0; round < 4000; ++round) {
        const auto values = random_values<C>(rng, alphabet);
        std::vector<std::u32string> wide;
        std::vector<std::u32string_view> wide_views;
        std::vector<Chars<C>> narrow;
        for (const auto& v : values) wide.emplace_back(v.begin(), v.end());
        for (std::size_t i = 0; i < values.size(); ++i) {
            wide_views.push_back(wide[i]);
            narrow.push_back({values[i].data(), values[i].size()});
        }
        const std::size_t min_overlap = rng() % 3;
        const std::size_t max_window = std::vector<std::size_t>{0, 1, 3, 200}[rng() % 4];

        CHECK(vexo::core::common_line_prefix<C>(narrow) == vexo::core::common_line_prefix(wide_views));
        if (values.size() >= 2)
            CHECK(vexo::core::find_overlap<C>(narrow[0], narrow[1], min_overlap, max_window, scratch) ==
                  vexo::core::find_overlap(wide_views[0], wide_views[1], min_overlap, max_window));
        const auto pieces = vexo::core::merge_overlapping_pieces<C>(narrow, min_overlap, max_window);
        const auto expected = vexo::core::merge_overlapping_pieces(wide_views, min_overlap, max_window);
        CHECK(pieces.size() == expected.size());
        for (std::size_t i = 0; i < pieces.size() && i < expected.size(); ++i) {
            const auto& p = pieces[i];
            CHECK(std::u32string_view(wide[p.value]).substr(p.begin, p.size) == expected[i]);
        }
    }
}

}  // namespace

TEST(text_one_byte_agrees_with_utf32) {
    agree_with_utf32<std::uint8_t>(
        {U'a', U'b', U' ', U'\n', U'\r', U'\x0b', U'\x1c', U'\x1f', U'\x85', U'\xa0', U'\xe9'}, 1);
}

TEST(text_two_bytes_agree_with_utf32) {
    agree_with_utf32<std::uint16_t>(
        {U'a', U'b', U' ', U'\n', U'\r', U'\x85', U'\xa0', U'\u2028', U'\u2029', U'\u3000', U'\u4e2d'}, 2);
}
