/*
 * Checks mask_entities, which replaces each listed entity in a text with its token, against a slow
 * reference built from the same rules, and checks is_word_char, which decides where words begin
 * and end. masked adapts string vectors to the views and token callback that mask_entities takes,
 * and it records which entity indices were asked for a token. reference runs one left-to-right
 * substitution pass per entity, longest first, each pass over the previous pass's output. Fixed
 * cases pin each rule, and random_mismatches runs both versions over generated texts and maps and
 * counts the disagreements.
 */
#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/entity_mask.hpp"
#include "core/word_chars.hpp"

using vexo::core::is_word_char;
using vexo::core::mask_entities;

namespace {

// The rules as a chain of substitutions, one left-to-right scan per entity,
// the word-boundary and look-around forms written out separately.
std::u32string reference(std::u32string text, const std::vector<std::u32string>& entities,
                         const std::vector<std::u32string>& tokens) {
    // Pass order is the entity indices sorted by length, longest first; stable_sort keeps equal
    // lengths in map order.
    std::vector<std::size_t> order(entities.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entities[a].size() > entities[b].size(); });
    for (std::size_t i : order) {
        const std::u32string& e = entities[i];
        // word(q) is false outside the text, so both ends of the text count as non-word
        // neighbours.
        auto word = [&](std::ptrdiff_t q) {
            return q >= 0 && q < static_cast<std::ptrdiff_t>(text.size()) && is_word_char(text[q]);
        };
        auto boundary = [&](std::ptrdiff_t q) { return word(q - 1) != word(q); };
        // An occurrence stands alone in either of two forms: both ends are word boundaries, or
        // neither neighbour is a word character. "+1 555" after "call" passes the first form ('l'
        // then '+'). After a blank at the end of the text it passes only the second.
        auto matches = [&](std::size_t p) {
            auto s = static_cast<std::ptrdiff_t>(p), end = s + static_cast<std::ptrdiff_t>(e.size());
            bool word_boundary = boundary(s) && boundary(end);
            bool look_around = !word(s - 1) && !word(end);
            return word_boundary || look_around;
        };
        std::u32string out;
        std::size_t p = 0;
        // For an empty entity s equals end, so a token goes at every position not between two word
        // characters. The loop runs to text.size() inclusive, so the end position is tried as
        // well.
        if (e.empty()) {
            for (; p <= text.size(); ++p) {
                if (matches(p)) out += tokens[i];
                if (p < text.size()) out += text[p];
            }
        } else {
            while (p < text.size()) {
                // Boundaries are judged in this pass's input text, not in out, so a token just
                // written never decides whether the next occurrence stands alone.
                if (p + e.size() <= text.size() && text.compare(p, e.size(), e) == 0 && matches(p)) {
                    out += tokens[i];
                    p += e.size();
                } else {
                    out += text[p++];
                }
            }
        }
        // Each later pass scans the previous output, so tokens can form new occurrences of later
        // entities.
        text = out;
    }
    return text;
}

// mask_entities gives nothing back when the text is unchanged; masked then returns the input, so
// both sides compare as plain strings. When asked is given, it collects each index the token
// callback receives.
std::u32string masked(const std::u32string& text, const std::vector<std::u32string>& entities,
                      const std::vector<std::u32string>& tokens, std::vector<std::size_t>* asked = nullptr) {
    std::vector<std::u32string_view> views(entities.begin(), entities.end());
    auto r = mask_entities(text, views, [&](std::size_t i) -> std::u32string_view {
        if (asked) asked->push_back(i);
        return tokens[i];
    });
    return r ? *r : text;
}

}  // namespace

// The last two rejected values are one past the highest code point and a surrogate, so values
// outside the scalar range count as non-word.
TEST(word_chars_follow_the_interpreter) {
    for (char32_t c : {U'a', U'Z', U'0', U'9', U'_', U'\u00E9', U'\u0663', U'\u00B2', U'\u00BD', U'\u4E00', U'\u00AA'})
        CHECK(is_word_char(c));
    for (char32_t c : {U' ', U'-', U'+', U'(', U'\u00A0', U'\u2028', U'\u00D7', U'\U0001F600', U'\U0010FFFF',
                       char32_t{0x110000}, char32_t{0xD800}})
        CHECK(!is_word_char(c));
}

// "Ann Lee" is longer, so it is masked first. The "Ann" pass then sees "Ann," and "Annie", and the
// 'i' after "Ann" in "Annie" is a word character, so that one stays.
TEST(mask_longest_first_then_standing_alone) {
    std::vector<std::u32string> e{U"Ann", U"Ann Lee"}, t{U"<P2>", U"<P1>"};
    CHECK(masked(U"Ann Lee met Ann, not Annie.", e, t) == U"<P1> met <P2>, not Annie.");
}

TEST(mask_punctuation_ends_through_either_form) {
    std::vector<std::u32string> e{U"+1 555"}, t{U"<TEL>"};
    // After a word character the boundary form holds; after a blank, the look-around form.
    CHECK(masked(U"call+1 555 or +1 555", e, t) == U"call<TEL> or <TEL>");
    // The entity would end before '6'; '5' and '6' are both word characters, so neither form
    // holds.
    CHECK(masked(U"+1 5556", e, t) == U"+1 5556");
}

TEST(mask_equal_lengths_keep_map_order) {
    std::vector<std::u32string> e{U"a-", U"-b"}, t{U"X", U"Y"};
    // Both entities have length two, and "a-" comes first, leaving "Xb". With e2, "-b" is index 0
    // and so takes token X, giving "aX".
    CHECK(masked(U"a-b", e, t) == U"Xb");
    std::vector<std::u32string> e2{U"-b", U"a-"};
    CHECK(masked(U"a-b", e2, t) == U"aX");
}

TEST(mask_pass_order_with_and_without_a_very_long_entity) {
    // Lengths near the size of the map are counted into place, a far longer
    // one is sorted: either way longest first, equal lengths in map order.
    const std::u32string longer(600, U'x');
    std::u32string text = U"Ann Lee a-b ";
    text += longer;
    std::vector<std::u32string> e{U"Ann", U"a-", U"-b", U"Ann Lee"}, t{U"<P2>", U"X", U"Y", U"<P1>"};
    CHECK(masked(text, e, t) == U"<P1> Xb " + longer);
    // Inserted at index 2, the 600-character entity is now the longest, and it masks the trailing
    // run that was left alone above.
    e.insert(e.begin() + 2, longer);
    t.insert(t.begin() + 2, U"<L>");
    CHECK(masked(text, e, t) == U"<P1> Xb <L>");
    CHECK(masked(text, e, t) == reference(text, e, t));
}

TEST(mask_finds_entities_that_earlier_tokens_formed) {
    // Inside a token, across a token's edge, and across the cut an empty token leaves.
    std::vector<std::u32string> e{U"Bo Li", U"Ann"}, t{U"Ann", U"<P>"};
    // "Bo Li" becomes "Ann", which the second pass masks to "<P>".
    CHECK(masked(U"Bo Li", e, t) == U"<P>");
    std::vector<std::u32string> e2{U"-cd", U"bX"}, t2{U"X", U"<Y>"};
    // "-cd" turns "a b-cd" into "a bX", and "bX" then spans the old text and the token.
    CHECK(masked(U"a b-cd", e2, t2) == U"a <Y>");
    std::vector<std::u32string> e3{U"-x-", U"  "}, t3{U"", U"<S>"};
    // "-x-" has non-word characters on both sides and becomes empty, leaving "a  b", whose two
    // blanks the second entity replaces.
    CHECK(masked(U"a -x- b", e3, t3) == U"a<S>b");
}

TEST(mask_asks_tokens_only_of_entities_that_match) {
    std::vector<std::u32string> e{U"zzz", U"Bo", U"nothing"}, t{U"1", U"2", U"3"};
    std::vector<std::size_t> asked;
    // "Bo" occurs twice, yet index 1 is asked once, and indices 0 and 2, which never match, are
    // never asked.
    CHECK(masked(U"Bo and Bo", e, t, &asked) == U"2 and 2");
    CHECK(asked == std::vector<std::size_t>{1});
    std::vector<std::u32string_view> views{U"Bo"};
    bool threw = false;
    try {
        // An exception from the token callback passes out of mask_entities.
        mask_entities(U"Bo", views, [](std::size_t) -> std::u32string_view { throw std::runtime_error("token"); });
    } catch (const std::runtime_error&) {
        threw = true;
    }
    CHECK(threw);
}

TEST(mask_unchanged_text_gives_nothing) {
    std::vector<std::u32string_view> views{U"x", U"yy"};
    // No entity occurs, so nothing comes back rather than an unchanged copy; an empty text with an
    // empty map behaves the same.
    CHECK(!mask_entities(U"abc", views, [](std::size_t) { return std::u32string_view(U"T"); }).has_value());
    CHECK(!mask_entities(U"", {}, [](std::size_t) { return std::u32string_view(U"T"); }).has_value());
}

TEST(mask_empty_entity_inserts_where_not_inside_a_word) {
    std::vector<std::u32string> e{U""}, t{U"|"};
    CHECK(masked(U"ab c", e, t) == U"|ab| |c|");
    // An empty text still has one position, its end, so one token is inserted.
    CHECK(masked(U"", e, t) == U"|");
}

namespace {

// Random texts, maps and tokens over `alphabet`, masked both ways; the number of mismatches.
// With many entities, tokens are no longer than entities, so the text cannot grow without bound.
int random_mismatches(const std::u32string& alphabet, int rounds, unsigned seed, std::size_t max_entities = 8) {
    std::mt19937 rng(seed);
    // pick(n) draws from 0 to n inclusive, and word gives min_len to max_len characters.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    auto word = [&](std::size_t min_len, std::size_t max_len) {
        std::u32string s;
        for (std::size_t k = min_len + pick(max_len - min_len); k > 0; --k) s += alphabet[pick(alphabet.size() - 1)];
        return s;
    };
    // many switches to entities of mostly two to four characters and to tokens of at most two
    // characters.
    const bool many = max_entities > 8;
    int mismatches = 0;
    for (int round = 0; round < rounds; ++round) {
        std::u32string text = word(0, 30);
        std::vector<std::u32string> entities, tokens;
        for (std::size_t k = pick(max_entities); k > 0; --k) {
            // Many entities are cut from the text, so that they occur.
            if (!text.empty() && pick(2) > 0) {
                // from stays below text.size(), and substr shortens the slice when it would run
                // past the end.
                std::size_t from = pick(text.size() - 1);
                entities.push_back(text.substr(from, (many ? 2 : 1) + pick(many ? 2 : 4)));
            } else {
                entities.push_back(many ? word(2, 4) : word(0, 4));
            }
            if (many) {
                tokens.push_back(pick(2) == 0 ? word(0, 2) : U"<>");
            } else if (pick(3) == 0) {
                tokens.push_back(word(0, 3));
            } else {
                tokens.emplace_back(1, U'<');
                tokens.back() += word(0, 2);
                tokens.back() += U'>';
            }
        }
        if (masked(text, entities, tokens) != reference(text, entities, tokens)) ++mismatches;
    }
    return mismatches;
}

}  // namespace

TEST(mask_matches_the_reference_on_random_input) {
    CHECK(random_mismatches(U"ab_1 -+(\u00E9\u0663\u00B2", 20000, 20240611) == 0);
    // Few letters: tokens often form new occurrences of later entities.
    CHECK(random_mismatches(U"a -", 20000, 7) == 0);
    // Many entities of each length: found through the hash index, not one by one.
    CHECK(random_mismatches(U"ab -", 5000, 11, 60) == 0);
}
