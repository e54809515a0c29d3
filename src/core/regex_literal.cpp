// Follows the tokenizer and parser of CPython 3.13's re module (re/_parser.py)
// only as far as it must to tell atoms apart; wherever the reading could go
// astray it gives up, and an empty answer (or an unbounded lead) only costs
// the search it saves.
#include "core/regex_literal.hpp"

#include <cstddef>

namespace vexo::core {

namespace {

constexpr std::size_t kLost = std::u32string_view::npos;  // the reading gave up
constexpr char32_t kEnd = 0x110000;                       // past the last character: no code point
constexpr char32_t kNone = 0x110001;                      // an atom that is not one literal character
constexpr std::size_t kUnbounded = RequiredLiteral::kUnbounded;

// a * b and a + b, where either may be unbounded.
std::size_t times(std::size_t a, std::size_t b) {
    if (a == 0 || b == 0) return 0;
    if (a == kUnbounded || b == kUnbounded || a > kUnbounded / b) return kUnbounded;
    return a * b;
}
std::size_t plus(std::size_t a, std::size_t b) {
    return a == kUnbounded || b == kUnbounded || a > kUnbounded - b ? kUnbounded : a + b;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_octal(char32_t c) { return c >= U'0' && c <= U'7'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

struct Escape {
    std::size_t length;  // kLost when not followed
    char32_t literal;    // the character it stands for, or kNone
    std::size_t width;   // the most characters it matches
};

struct Flags {
    bool global;   // "(?i)": flags for the whole pattern
    bool verbose;  // adds the verbose flag
};

class Reader {
public:
    explicit Reader(std::u32string_view p) : p_(p) {}

    char32_t at(std::size_t i) const { return i < p_.size() ? p_[i] : kEnd; }

    bool is_comment(std::size_t i) const { return at(i + 1) == U'?' && at(i + 2) == U'#'; }

    // "(?" and flag letters at i, up to ':' (scoped) or ')' (global); nothing
    // when the group is of another kind.
    bool flags(std::size_t i, Flags& out) const {
        if (at(i + 1) != U'?') return false;
        bool adding = true, verbose = false;
        for (std::size_t j = i + 2; j < p_.size(); ++j) {
            char32_t c = p_[j];
            if (c == U':' || c == U')') {
                out = {c == U')', verbose};
                return true;
            }
            if (c == U'-') {
                adding = false;
            } else if (c == U'x') {
                verbose = verbose || adding;
            } else if (c != U'a' && c != U'i' && c != U'L' && c != U'm' && c != U's' && c != U'u') {
                return false;
            }
        }
        return false;
    }

    // Past the ']' that closes the class opening at i: a ']' first in the class
    // (after a '^') is one of its characters; an escape is a pair.
    std::size_t class_end(std::size_t i) const {
        ++i;
        if (at(i) == U'^') ++i;
        for (bool first = true; i < p_.size(); first = false) {
            if (p_[i] == U'\\') {
                i += 2;
            } else if (p_[i] == U']' && !first) {
                return i + 1;
            } else {
                ++i;
            }
        }
        return kLost;
    }

    // Past the ')' that ends the comment "(?#...)" at i.
    std::size_t comment_end(std::size_t i) const {
        for (i += 3; i < p_.size();) {
            if (p_[i] == U'\\') {
                i += 2;
            } else if (p_[i] == U')') {
                return i + 1;
            } else {
                ++i;
            }
        }
        return kLost;
    }

    // Past the ')' that closes the group opening at i.
    std::size_t group_end(std::size_t i) const {
        std::size_t depth = 0;
        while (i < p_.size()) {
            char32_t c = p_[i];
            Flags f;
            if (c == U'\\') {
                i += 2;
            } else if (c == U'[') {
                i = class_end(i);
                if (i == kLost) return kLost;
            } else if (c == U'(' && is_comment(i)) {
                i = comment_end(i);
                if (i == kLost) return kLost;
            } else if (c == U'(') {
                if (flags(i, f) && f.verbose) return kLost;  // comments inside could hold anything
                ++depth;
                ++i;
            } else if (c == U')') {
                ++i;
                if (--depth == 0) return i;
            } else {
                ++i;
            }
        }
        return kLost;
    }

    // The escape at i.
    Escape escape(std::size_t i) const {
        char32_t e = at(i + 1);
        switch (e) {
            case kEnd: return {kLost, kNone, kUnbounded};
            case U'A':
            case U'b':
            case U'B':
            case U'Z': return {2, kNone, 0};
            case U'd':
            case U'D':
            case U's':
            case U'S':
            case U'w':
            case U'W': return {2, kNone, 1};
            case U'a': return {2, 0x07, 1};
            case U'f': return {2, 0x0c, 1};
            case U'n': return {2, 0x0a, 1};
            case U'r': return {2, 0x0d, 1};
            case U't': return {2, 0x09, 1};
            case U'v': return {2, 0x0b, 1};
            case U'x': return hex(i, 2);
            case U'u': return hex(i, 4);
            case U'U': return hex(i, 8);
            case U'N': {
                if (at(i + 2) != U'{') return {kLost, kNone, kUnbounded};
                for (std::size_t j = i + 3; j < p_.size(); ++j)
                    if (p_[j] == U'}') return {j + 1 - i, kNone, 1};
                return {kLost, kNone, kUnbounded};
            }
            case U'0': {
                std::size_t n = 2;
                while (n < 4 && is_octal(at(i + n))) ++n;
                return {n, kNone, 1};
            }
            default:
                if (is_digit(e)) {  // an octal escape of three digits, else a group reference of one or two
                    if (!is_digit(at(i + 2))) return {2, kNone, kUnbounded};
                    bool octal = is_octal(e) && is_octal(at(i + 2)) && is_octal(at(i + 3));
                    return octal ? Escape{4, kNone, 1} : Escape{3, kNone, kUnbounded};
                }
                if (is_ascii_letter(e)) return {kLost, kNone, kUnbounded};  // not valid in a compiled pattern
                return {2, e, 1};
        }
    }

    // Whether the group opening at i is a lookaround, which matches no character.
    bool is_lookaround(std::size_t i) const {
        if (at(i + 1) != U'?') return false;
        char32_t k = at(i + 2);
        return k == U'=' || k == U'!' || (k == U'<' && (at(i + 3) == U'=' || at(i + 3) == U'!'));
    }

    // Length of the repeat "{m,n}" at i ("{}" and other braces are literal), or 0.
    std::size_t braces(std::size_t i) const {
        std::size_t j = i + 1;
        if (at(j) == U'}') return 0;
        while (is_digit(at(j))) ++j;
        if (at(j) == U',') {
            ++j;
            while (is_digit(at(j))) ++j;
        }
        return at(j) == U'}' ? j + 1 - i : 0;
    }

    // Length of the quantifier at i with its lazy or possessive mark, or 0;
    // `most` is how many times it repeats its atom at most.
    std::size_t quantifier(std::size_t i, std::size_t& most) const {
        char32_t c = at(i);
        std::size_t n = (c == U'*' || c == U'+' || c == U'?') ? 1 : c == U'{' ? braces(i) : 0;
        most = c == U'?' ? 1 : c == U'{' && n ? repeat_bound(i) : kUnbounded;
        if (n && (at(i + n) == U'?' || at(i + n) == U'+')) ++n;
        return n;
    }

private:
    Escape hex(std::size_t i, std::size_t digits) const {
        for (std::size_t k = 0; k < digits; ++k)
            if (!is_hex(at(i + 2 + k))) return {kLost, kNone, kUnbounded};
        return {2 + digits, kNone, 1};
    }

    // The upper bound of the repeat "{m}", "{m,n}" or "{,n}" at i; unbounded
    // for "{m,}" and "{,}" (and for a count too large to hold).
    std::size_t repeat_bound(std::size_t i) const {
        std::size_t j = i + 1, value = 0;
        bool digits = false, overflow = false;
        auto number = [&] {
            value = 0;
            digits = false;
            for (; is_digit(at(j)); ++j) {
                digits = true;
                std::size_t d = static_cast<std::size_t>(at(j) - U'0');
                if (value > (kUnbounded - 1 - d) / 10) overflow = true;
                else value = value * 10 + d;
            }
        };
        number();
        if (at(j) == U',') {
            ++j;
            number();
            if (!digits) return kUnbounded;
        }
        return overflow ? kUnbounded : value;
    }

    std::u32string_view p_;
};

}  // namespace

RequiredLiteral required_literal(std::u32string_view pattern) {
    Reader r(pattern);
    RequiredLiteral best;
    std::u32string run;
    std::size_t run_lead = 0, lead = 0;  // at most `lead` characters come before the atom being read
    auto close = [&] {
        if (run.size() > best.text.size()) best = {run, run_lead};
        run.clear();
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        char32_t c = pattern[i], literal = kNone;
        std::size_t next, width = 1;
        Flags f;
        if (c == U'|' || c == U')' || c == U'*' || c == U'+' || c == U'?') return {};
        if (c == U'(' && r.is_comment(i)) {
            // Stands for nothing: a quantifier after it repeats the atom before
            // it, and is read next as a quantifier with no atom, which stops the reading.
            close();
            i = r.comment_end(i);
            if (i == kLost) return {};
            continue;
        }
        if (c == U'(') {
            if (r.flags(i, f) && (f.global || f.verbose)) return {};
            width = r.is_lookaround(i) ? 0 : kUnbounded;
            next = r.group_end(i);
        } else if (c == U'[') {
            next = r.class_end(i);
        } else if (c == U'\\') {
            Escape e = r.escape(i);
            next = e.length == kLost ? kLost : i + e.length;
            literal = e.literal;
            width = e.width;
        } else if (c == U'.') {
            next = i + 1;
        } else if (c == U'^' || c == U'$') {
            next = i + 1;
            width = 0;
        } else if (c == U'{' && r.braces(i)) {
            return {};
        } else {
            next = i + 1;
            literal = c;
        }
        if (next == kLost) return {};
        std::size_t most = 1;
        std::size_t q = r.quantifier(next, most);
        if (q || literal == kNone) {
            close();
        } else {
            if (run.empty()) run_lead = lead;
            run.push_back(literal);
        }
        lead = plus(lead, times(width, q ? most : 1));
        i = next + q;
    }
    close();
    if (best.text.empty()) best.lead = kUnbounded;
    return best;
}

}  // namespace vexo::core
