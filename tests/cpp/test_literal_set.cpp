// Which of a set of texts occur in a text, against a plain search per text.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/literal_set.hpp"

using vexo::core::LiteralSet;

namespace {

std::vector<bool> found_in(const LiteralSet& set, const std::u32string& text) {
    std::vector<std::uint32_t> units(text.begin(), text.end());
    std::vector<bool> found;
    set.occurring(units.data(), units.size(), found);
    return found;
}

std::vector<bool> oracle(const std::vector<std::u32string>& literals, const std::u32string& text) {
    std::vector<bool> found;
    for (const auto& literal : literals) found.push_back(text.find(literal) != std::u32string::npos);
    return found;
}

}  // namespace

TEST(literal_set_cases) {
    const std::vector<std::u32string> literals = {U"dept", U"year1", U"year12", U"ear", U"dept", U"he", U"she",
                                                  U"hers", U"\u00fcrich", U"\U0001f600x"};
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
    };
    for (const auto& text : texts) CHECK(found_in(set, text) == oracle(literals, text));
}

TEST(literal_set_empty_literal_and_empty_set) {
    LiteralSet with_empty({U"", U"a"});
    CHECK((found_in(with_empty, U"") == std::vector<bool>{true, false}));
    CHECK((found_in(with_empty, U"ba") == std::vector<bool>{true, true}));
    LiteralSet none({});
    CHECK(found_in(none, U"anything").empty());
}

TEST(literal_set_code_unit_widths) {
    LiteralSet set({U"ab", U"\u00e9t\u00e9"});
    const std::uint8_t narrow[] = {'x', 'a', 'b', 0xe9, 't', 0xe9};
    std::vector<bool> found;
    set.occurring(narrow, sizeof narrow, found);
    CHECK((found == std::vector<bool>{true, true}));
    const std::uint16_t wide[] = {0x263a, 'a', 'c'};
    set.occurring(wide, 3, found);
    CHECK((found == std::vector<bool>{false, false}));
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
        std::size_t count = rng() % 12;
        for (std::size_t i = 0; i < count; ++i) literals.push_back(random_text(5));
        LiteralSet set(literals);
        for (int t = 0; t < 20; ++t) {
            std::u32string text = random_text(30);
            CHECK(found_in(set, text) == oracle(literals, text));
        }
    }
}
