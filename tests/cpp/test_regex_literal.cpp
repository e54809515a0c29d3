// The text every match of a pattern must contain, and how far before it a match may start.
#include <cstdio>
#include <string>

#include "check.hpp"
#include "core/regex_literal.hpp"

using vexo::core::required_literal;
using vexo::core::RequiredLiteral;

namespace {

struct Case {
    const char32_t* pattern;
    const char32_t* literal;
};

// Each answer is the longest run of characters certain to be in every match;
// an empty one means none is certain (or the reading gave up).
const Case kCases[] = {
    // Plain runs, and where they end.
    {U"dept", U"dept"},
    {U"\\bdept[:=]\\s*(?P<value>\\w+)", U"dept"},
    {U"dept[:=]\\s*(?P<value>\\w+)", U"dept"},
    {U"a.bc^de$", U"bc"},  // the first of two runs as long
    {U"", U""},
    // A quantified character is not required; the run before it stands.
    {U"abc?", U"ab"},
    {U"abc*d", U"ab"},
    {U"abc+", U"ab"},
    {U"abc{2}xy", U"ab"},
    {U"abc{,3}", U"ab"},
    {U"abc{2,}", U"ab"},
    {U"abcd*?", U"abc"},
    {U"abcd++", U"abc"},
    {U"abcd{1,2}+", U"abc"},
    // Braces that are no repeat are literal characters.
    {U"a{}bc", U"a{}bc"},
    {U"ab{x}", U"ab{x}"},
    {U"ab{1,x}", U"ab{1,x}"},
    {U"x}]y", U"x}]y"},
    // Alternation anywhere at the top: nothing is certain.
    {U"abc|de", U""},
    {U"longer(x|y)|z", U""},
    {U"ab(c|d)ef", U"ab"},
    // Groups are skipped whole, with their classes, escapes and nesting.
    {U"(ab)cd", U"cd"},
    {U"((a)(b))xyz", U"xyz"},
    {U"([)(])xyz", U"xyz"},
    {U"(\\))xyz", U"xyz"},
    {U"(?P<name>a)b(?P=name)cde", U"cde"},
    {U"(?(1)a|b)zz", U"zz"},
    {U"(?i:ABC)de", U"de"},
    {U"(?<=a)bc", U"bc"},
    {U"(ab)*cd", U"cd"},
    {U"(ab){2}cd", U"cd"},
    // Comments stand for nothing; a quantifier after one stops the reading.
    {U"ab(?#note)cd", U"ab"},
    {U"ab(?#a\\)b)cd", U"ab"},
    {U"ab(?#c)*", U""},
    {U"ab(?#c){2}", U""},
    {U"ab(?#(|)cd", U"ab"},
    // Flags the reading cannot honour.
    {U"(?i)abc", U""},
    {U"(?x)abc", U""},
    {U"(?x: a # ) \n)abc", U""},
    {U"a(?ix:b)cde", U""},
    {U"a(?-x:b)cde", U"cde"},
    // Classes: skipped whole, with a leading ']' and escapes inside.
    {U"[]a]bc", U"bc"},
    {U"[^]a]bc", U"bc"},
    {U"[a\\]b]cd", U"cd"},
    {U"[a-]]cd", U"]cd"},
    {U"ab[(|]cd", U"ab"},
    // Escapes: a punctuation mark stands for itself; the others end a run.
    {U"a\\.b\\-c", U"a.b-c"},
    {U"\\\\x", U"\\x"},
    {U"ab\\.?", U"ab"},
    {U"a\\nb", U"a\nb"},
    {U"\\tab", U"\tab"},
    {U"ab\\dcde", U"cde"},
    {U"ab\\x41cdef", U"cdef"},
    {U"ab\\u0041cdef", U"cdef"},
    {U"ab\\U00000041cdef", U"cdef"},
    {U"ab\\N{EM DASH}cdef", U"cdef"},
    {U"ab\\0cde", U"cde"},
    {U"ab\\012cde", U"cde"},
    {U"(a)\\1bcd", U"bcd"},
    {U"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10bcd", U"bcd"},
    {U"ab\\123cde", U"cde"},
    {U"\\é\\ab",
     U"é\x07"
     U"b"},
    // Quantifiers with no atom before them: not a pattern the reading follows.
    {U"*a", U""},
    {U"{2}a", U""},
    {U"a\\", U""},
    {U"(ab", U""},
    {U"ab)", U""},
    {U"[ab", U""},
    {U"ab\\N{x", U""},
    {U"ab\\xZ1", U""},
    // Code points beyond ASCII are characters like any other.
    {U"z\u00fcrich\U0001f600", U"z\u00fcrich\U0001f600"},
};

std::string narrow(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

}  // namespace

TEST(required_literal_of_patterns) {
    for (const Case& c : kCases) {
        std::u32string got = required_literal(c.pattern).text;
        if (got != c.literal) {
            std::fprintf(stderr, "  pattern \"%s\": got \"%s\", expected \"%s\"\n", narrow(c.pattern).c_str(),
                         narrow(got).c_str(), narrow(c.literal).c_str());
        }
        CHECK(got == c.literal);
    }
}

namespace {

constexpr std::size_t kFar = RequiredLiteral::kUnbounded;

struct LeadCase {
    const char32_t* pattern;
    const char32_t* literal;
    std::size_t lead;
};

// The most characters a match may hold before the text: a search that starts
// that far before the text's first occurrence finds the same first match.
const LeadCase kLeads[] = {
    {U"dept", U"dept", 0},
    {U"\\bdept[:=]\\s*(?P<value>\\w+)", U"dept", 0},
    {U"^\\A$\\B(?=x)(?!y)(?<=z)(?<!w)dept", U"dept", 0},  // anchors, boundaries, lookarounds
    {U"a.[bc]\\d\\x41\\N{EM DASH}\\012\\.xyz", U".xyz", 7},
    {U"ab?cd", U"cd", 2},  // a, then b at most once
    {U"x{2}y{,3}z{1,4}+long", U"long", 9},
    {U"x{0}long", U"long", 0},
    {U"(?=a)*long", U"long", 0},  // a repeated lookaround still matches nothing
    {U"x*long", U"long", kFar},
    {U"x+long", U"long", kFar},
    {U"x{2,}long", U"long", kFar},
    {U"x{,}long", U"long", kFar},
    {U"x{99999999999999999999999}long", U"long", kFar},
    {U"(ab)long", U"long", kFar},  // a group's width is not read
    {U"(?:a)long", U"long", kFar},
    {U"(?P<n>a)\\1long", U"long", kFar},
    {U"a\\1longer", U"longer", kFar},
    {U"long.*", U"long", 0},  // what follows the text does not count
    {U"ab(?#note)cde", U"cde", 2},
    {U"a|b", U"", kFar},  // no text: no lead either
    {U"", U"", kFar},
};

}  // namespace

TEST(required_literal_lead) {
    for (const LeadCase& c : kLeads) {
        RequiredLiteral got = required_literal(c.pattern);
        if (got.text != c.literal || got.lead != c.lead) {
            std::fprintf(stderr, "  pattern \"%s\": got \"%s\" lead %zu, expected \"%s\" lead %zu\n",
                         narrow(c.pattern).c_str(), narrow(got.text).c_str(), got.lead, narrow(c.literal).c_str(),
                         c.lead);
        }
        CHECK(got.text == c.literal && got.lead == c.lead);
    }
}
