// Tidying of Cypher statements: the rules, the literals left untouched, and
// the same result at every storage width.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/cypher.hpp"

using vexo::core::clean_cypher;

namespace {

struct Case {
    std::u32string in;
    std::u32string out;
};

const std::vector<Case> kCases = {
    // A fenced answer becomes the query alone, keywords upper-cased.
    {U"```cypher\nmatch (n:Person)\nreturn count(distinct n.name) as total\n```",
     U"MATCH (n:Person) RETURN COUNT(DISTINCT n.name) AS total"},
    {U"{  name :  \"Alice\"  }", U"{name: \"Alice\"}"},
    {U"cypher MATCH (n) RETURN n", U"MATCH (n) RETURN n"},
    {U"CYPHER MATCH (n) RETURN n", U"MATCH (n) RETURN n"},
    {U"CyPhEr match (n) return n", U"MATCH (n) RETURN n"},
    // After a leading blank the word stays: only the trim removes the blank.
    {U"  cypher MATCH (n)", U"cypher MATCH (n)"},
    {U"cypherdata MATCH (n)", U"data MATCH (n)"},
    // Words holding a keyword do not change, nor do names that are one:
    // property keys, labels, relationship types, map keys, parameters, and
    // count where it is no call but a variable.
    {U"match (n) return n.count, n.matches, n.class, n.returned",
     U"MATCH (n) RETURN n.count, n.matches, n.class, n.returned"},
    {U"match (m:Match {as: 1, count : 2})-[: return]->(x) where x.as = $count return m {.as} as count",
     U"MATCH (m:Match {as: 1, count : 2})-[: return]->(x) where x.as = $count RETURN m {.as} AS count"},
    {U"match (a)-[:KNOWS|return | as]->(b:Person&Match|!Distinct) return b",
     U"MATCH (a)-[:KNOWS|return | as]->(b:Person&Match|!Distinct) RETURN b"},
    {U"with 1 as match return [x in [1] | match]", U"with 1 AS MATCH RETURN [x in [1] | MATCH]"},
    // Two double-quoted values: one blank after the first colon, none before the brace.
    {U"{a:\"x\", b:\"y\" }", U"{a: \"x\", b:\"y\"}"},
    {U"{a: 'x' }", U"{a: 'x' }"},
    {U"{a: 1 }", U"{a: 1 }"},
    {U"", U""},
    {U" \t\n\u00a0\u2028 ", U""},
    {U"MATCH\u3000(n)\u00a0RETURN\r\nn", U"MATCH (n) RETURN n"},
    // Interpreter case folding: long s and dotless i match, and upper-case.
    {U"RETURN n a\u017f x, d\u0131\u017ftinct", U"RETURN n AS x, DISTINCT"},
    {U"match \u0131s", U"MATCH \u0131s"},
    // Unicode word characters keep a keyword from standing alone.
    {U"\u00e9match count\u00b2 as\u0663", U"\u00e9match count\u00b2 as\u0663"},
};

// Quoted strings and back-quoted identifiers stay as written.
const std::vector<Case> kLiterals = {
    {U"MATCH (m {title: 'return of  the\nking'}) RETURN m", U"MATCH (m {title: 'return of  the\nking'}) RETURN m"},
    {U"MATCH (m {title: \"Match  point\"}) return m", U"MATCH (m {title: \"Match  point\"}) RETURN m"},
    {U"MATCH (n:`Movie Star`) RETURN n.`as`", U"MATCH (n:`Movie Star`) RETURN n.`as`"},
    {U"```\nMATCH (n:`odd``name`) RETURN n\n```", U"MATCH (n:`odd``name`) RETURN n"},
    {U"`MATCH (n) RETURN n`", U"MATCH (n) RETURN n"},
    {U"MATCH (n) WHERE n.x = 'it\\'s  ok' RETURN n", U"MATCH (n) WHERE n.x = 'it\\'s  ok' RETURN n"},
    {U"MATCH (n {name: \"a}b\"  }) RETURN n", U"MATCH (n {name: \"a}b\"}) RETURN n"},
    {U"MATCH (n {name: \"x\", note: 'say \"hi\" }' }) RETURN n",
     U"MATCH (n {name: \"x\", note: 'say \"hi\" }' }) RETURN n"},
    // Comments go, and a quote inside one opens no string.
    {U"MATCH (n) // don't\nreturn n", U"MATCH (n) RETURN n"},
    {U"MATCH (n)/* it's */WHERE n.x = 'a  b'//\rreturn n", U"MATCH (n) WHERE n.x = 'a  b' RETURN n"},
    {U"RETURN 'a//b  c', `x/*y`", U"RETURN 'a//b  c', `x/*y`"},
    {U"return 1 /* never closed", U"RETURN 1 /* never closed"},
    // A quote that never closes is an ordinary character.
    {U"return 'a\\'", U"RETURN 'a\\'"},
    {U"match (n) return n.`x", U"MATCH (n) RETURN n.x"},
    {U"{k : \"v } as", U"{k : \"v } AS"},
};

template <class C>
std::u32string via(const std::u32string& in) {
    std::vector<C> narrow(in.begin(), in.end());
    std::vector<C> out;
    clean_cypher(narrow.data(), narrow.size(), out);
    return std::u32string(out.begin(), out.end());
}

}  // namespace

TEST(cypher_rules) {
    for (const auto& c : kCases) CHECK(clean_cypher(c.in) == c.out);
}

TEST(cypher_literals_untouched) {
    for (const auto& c : kLiterals) CHECK(clean_cypher(c.in) == c.out);
}

TEST(cypher_same_at_every_width) {
    const std::vector<char32_t> alphabet = {U'a', U's', U'm', U't', U'c',  U'h', U'r',  U'e', U'u', U'n', U' ', U'\n',
                                            U'{', U'}', U':', U'"', U'\'', U'`', U'\\', U'x', U'y', U'p', U'C', U'A',
                                            U'S', U'(', U'.', 0xA0, 0xE9,  U'/', U'*',  U'$', U',', U'\r'};
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::u32string s;
        for (std::size_t i = rng() % 40; i > 0; --i) s.push_back(alphabet[rng() % alphabet.size()]);
        const std::u32string expected = clean_cypher(s);
        CHECK(via<std::uint8_t>(s) == expected);
        CHECK(via<std::uint16_t>(s) == expected);
        CHECK(via<std::uint32_t>(s) == expected);
        // Idempotent once tidy, when nothing unclosed or mark-like remains.
        if (expected.find_first_of(U"`\"'\\") == std::u32string::npos) CHECK(clean_cypher(expected) == expected);
    }
}

TEST(cypher_long_unclosed_input_is_linear) {
    // Thousands of quotes, braces and comments that never close: each kind is scanned once.
    std::u32string s;
    for (int i = 0; i < 200000; ++i) s += U"'\\{a: \"/*";
    const std::u32string out = clean_cypher(s);
    CHECK(out.size() == s.size());
}
