// Where each of a set of texts first occurs in a text, against a plain search per text.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/literal_set.hpp"

using vexo::core::LiteralSet;

namespace {

// npos marks a literal that does not occur; oracle maps u32string::npos onto it so both sides
// compare directly.
constexpr std::size_t npos = LiteralSet::npos;

// The text is widened to 32-bit units; the result holds one entry per literal, in the order the
// set was built from.
std::vector<std::size_t> found_in(const LiteralSet& set, const std::u32string& text) {
    std::vector<std::uint32_t> units(text.begin(), text.end());
    std::vector<std::size_t> first;
    set.first_occurrences(units.data(), units.size(), first);
    return first;
}

// This is a plain search per literal: find gives the first position, and 0 for an empty literal.
std::vector<std::size_t> oracle(const std::vector<std::u32string>& literals, const std::u32string& text) {
    std::vector<std::size_t> first;
    for (const auto& literal : literals) {
        std::size_t at = text.find(literal);
        first.push_back(at == std::u32string::npos ? npos : at);
    }
    return first;
}

}  // namespace

TEST(literal_set_cases) {
    // "dept" appears twice and counts twice in size(). Overlapping literals such as "year1" and
    // "year12", "ear", and "he", "she" and "hers" must each report their own first position.
    const std::vector<std::u32string> literals = {U"dept", U"year1", U"year12", U"ear",        U"dept",
                                                  U"he",   U"she",   U"hers",   U"\u00fcrich", U"\U0001f600x"};
    LiteralSet set(literals);
    CHECK(set.size() == literals.size());
    const std::u32string texts[] = {
        U"",
        U"show me dept=HR",
        U"year12=2019",
        U"year1",
        U"ushers",
        U"z\u00fcrich \U0001f600x",
        U"dep t yea r",
        U"year13 hershe",
        U"xx dept yy dept year12 year1",  // only the first of each counts
    };
    for (const auto& text : texts) CHECK(found_in(set, text) == oracle(literals, text));
}

TEST(literal_set_empty_literal_and_empty_set) {
    LiteralSet with_empty({U"", U"a"});
    // The empty literal is found at 0, even in an empty text.
    CHECK((found_in(with_empty, U"") == std::vector<std::size_t>{0, npos}));
    CHECK((found_in(with_empty, U"ba") == std::vector<std::size_t>{0, 1}));
    LiteralSet none({});
    CHECK(found_in(none, U"anything").empty());
}

TEST(literal_set_code_unit_widths) {
    LiteralSet set({U"ab", U"\u00e9t\u00e9"});
    // Units compare by value, so byte 0xe9 equals U+00E9: "ab" is at 1 and "été" is at 3.
    const std::uint8_t narrow[] = {'x', 'a', 'b', 0xe9, 't', 0xe9};
    std::vector<std::size_t> first;
    set.first_occurrences(narrow, sizeof narrow, first);
    CHECK((first == std::vector<std::size_t>{1, 3}));
    const std::uint16_t wide[] = {0x263a, 'a', 'c'};
    // first is reused here; the earlier results are replaced, not appended to.
    set.first_occurrences(wide, 3, first);
    CHECK((first == std::vector<std::size_t>{npos, npos}));
}

TEST(literal_set_random_against_oracle) {
    std::mt19937 rng(11);
    const std::u32string alphabet = U"abc\u00e9\U0001f600";
    auto random_text = [&](std::size_t max_len) {
        std::u32string s;
        std::size_t n = rng() % (max_len + 1);
        for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::u32string> literals;
        // Zero to eleven literals of up to five characters from a five-character alphabet, so
        // duplicate and empty literals can occur.
        std::size_t count = rng() % 12;
        for (std::size_t i = 0; i < count; ++i) literals.push_back(random_text(5));
        LiteralSet set(literals);
        for (int t = 0; t < 20; ++t) {
            std::u32string text = random_text(30);
            CHECK(found_in(set, text) == oracle(literals, text));
        }
    }
}
