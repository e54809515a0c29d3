// Tidying of Cypher statements written by a language model.
//
// Works on code points stored 1, 2 or 4 bytes each (the widths in which the
// interpreter keeps text), so a host string is read in place. Whitespace and
// word characters follow the interpreter's `str.isspace` and `\w` (that is
// `str.isalnum()` or "_") for CPython 3.13 / Unicode 15.1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::core {

// Turns a statement into one tidy line. Quoted strings ('...' and "...",
// backslash escapes) and back-quoted identifiers (`...`, "``" inside) are
// copied as they stand; everything else goes through these steps in order:
//  1. back-tick marks are dropped: runs of two or more, a back-tick before
//     anything but whitespace (the opening of an inline code span), and one
//     whose identifier never closes; comments ("//" to the line's end, and
//     "/* */") are dropped too, each parting the tokens around it;
//  2. each run of whitespace becomes one blank;
//  3. a leading "cypher" (any case) is dropped, once, only at the very start;
//  4. the words match, return, count, distinct and as, standing alone, are
//     upper-cased (case-insensitive as the interpreter folds: "ſ" is an "s",
//     "ı" and "İ" are an "i"), except where they name something
//     case-sensitive: after ".", ":" or "$" (a property key, label,
//     relationship type or parameter), after "&", "!" or a "|" that follows
//     a label or type (a type expression, [:KNOWS|return], and not the "|"
//     of a list comprehension), or as a map key
//     ({count: 1}); count
//     only as a call, "count(" or "count {", being elsewhere a variable;
//  5. a map literal whose first value is double-quoted, `{ key : "v" }`,
//     loses the blanks after its brace, around its first key and colon and
//     before the closing brace that first follows a double quote: `{key: "v"}`;
//  6. blanks at both ends are trimmed.
// A quote or a block comment that never closes is ordinary characters.
// Linear in the length.
template <class C>
void clean_cypher(const C* text, std::size_t n, std::vector<C>& out);

std::u32string clean_cypher(std::u32string_view text);

}  // namespace vexo::core
