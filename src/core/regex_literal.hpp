// The text every match of a regular expression must contain, read from the
// pattern's source, so that a search can be skipped where that text is absent.
#pragma once

#include <string>
#include <string_view>

namespace vexo::core {

// The longest run of characters that every match of `pattern` contains, in
// the syntax of the interpreter's `re` module (CPython 3.13) for a str
// pattern compiled without IGNORECASE and VERBOSE: consecutive literal
// characters at the top level of the pattern, none of them repeated or made
// optional. Empty when no such run is certain: a top-level alternation, a
// pattern that starts with a quantifier or a scoped verbose group, and
// anything else the reading does not follow. Groups, classes and escapes that
// stand for something other than one character end a run; a character that a
// quantifier follows is not part of it.
//     required_literal(U"\\bdept[:=]\\s*(?P<value>\\w+)") == U"dept"
std::u32string required_literal(std::u32string_view pattern);

}  // namespace vexo::core
