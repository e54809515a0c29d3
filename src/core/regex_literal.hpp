// The text every match of a regular expression must contain, read from the
// pattern's source, so that a search can be skipped where that text is absent
// and started near it where it is present.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::core {

// The text every match holds, and how far before it a match may start.
struct RequiredLiteral {
    static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
    std::u32string text;
    // At most this many characters of a match come before `text`; kUnbounded
    // when the reading knows no bound (or there is no text).
    std::size_t lead = kUnbounded;
};

// The longest run of characters that every match of `pattern` contains, in
// the syntax of the interpreter's `re` module (CPython 3.13) for a str
// pattern compiled without IGNORECASE and VERBOSE: consecutive literal
// characters at the top level of the pattern, none of them repeated or made
// optional. Empty when no such run is certain: a top-level alternation, a
// pattern that starts with a quantifier or a scoped verbose group, and
// anything else the reading does not follow. Groups, classes and escapes that
// stand for something other than one character end a run; a character that a
// quantifier follows is not part of it.
//
// The lead adds up, over the atoms before the run, the most characters each
// can match: one for a character, a class, '.' or a class escape, none for
// an anchor, a boundary, a comment or a lookaround, a repeat's bound times
// its atom's; any other group, a back-reference or an unbounded repeat leaves
// the lead unbounded. So a match that holds the run at i starts at or after
// i - lead, and a search may start there.
//     required_literal(U"\\bdept[:=]\\s*(?P<value>\\w+)") == {U"dept", 0}
//     required_literal(U"[a-z]{2}_id=(\\d+)") == {U"_id=", 2}
RequiredLiteral required_literal(std::u32string_view pattern);

}  // namespace vexo::core
