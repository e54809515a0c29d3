// Follows the tokenizer and parser of CPython 3.13's re module (re/_parser.py)
// only as far as it must to tell atoms apart; wherever the reading could go
// astray it gives up, and an empty answer only costs the search it saves.
#include "core/regex_literal.hpp"

#include <cstddef>

namespace vexo::core {

namespace {

constexpr std::size_t kLost = std::u32string_view::npos;  // the reading gave up
constexpr char32_t kEnd = 0x110000;                       // past the last character: no code point
constexpr char32_t kNone = 0x110001;                      // an atom that is not one literal character

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_octal(char32_t c) { return c >= U'0' && c <= U'7'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

struct Escape {
    std::size_t length;  // kLost when not followed
    char32_t literal;    // the character it stands for, or kNone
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
            case kEnd:
                return {kLost, kNone};
            case U'A': case U'b': case U'B': case U'Z':
            case U'd': case U'D': case U's': case U'S': case U'w': case U'W':
                return {2, kNone};
            case U'a': return {2, 0x07};
            case U'f': return {2, 0x0c};
            case U'n': return {2, 0x0a};
            case U'r': return {2, 0x0d};
            case U't': return {2, 0x09};
            case U'v': return {2, 0x0b};
            case U'x': return hex(i, 2);
            case U'u': return hex(i, 4);
            case U'U': return hex(i, 8);
            case U'N': {
                if (at(i + 2) != U'{') return {kLost, kNone};
                for (std::size_t j = i + 3; j < p_.size(); ++j)
                    if (p_[j] == U'}') return {j + 1 - i, kNone};
                return {kLost, kNone};
            }
            case U'0': {
                std::size_t n = 2;
                while (n < 4 && is_octal(at(i + n))) ++n;
                return {n, kNone};
            }
            default:
                if (is_digit(e)) {  // an octal escape of three digits, else a group reference of one or two
                    if (!is_digit(at(i + 2))) return {2, kNone};
                    bool octal = is_octal(e) && is_octal(at(i + 2)) && is_octal(at(i + 3));
                    return {octal ? 4u : 3u, kNone};
                }
                if (is_ascii_letter(e)) return {kLost, kNone};  // not valid in a compiled pattern
                return {2, e};
        }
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

    // Length of the quantifier at i with its lazy or possessive mark, or 0.
    std::size_t quantifier(std::size_t i) const {
        char32_t c = at(i);
        std::size_t n = (c == U'*' || c == U'+' || c == U'?') ? 1 : c == U'{' ? braces(i) : 0;
        if (n && (at(i + n) == U'?' || at(i + n) == U'+')) ++n;
        return n;
    }

private:
    Escape hex(std::size_t i, std::size_t digits) const {
        for (std::size_t k = 0; k < digits; ++k)
            if (!is_hex(at(i + 2 + k))) return {kLost, kNone};
        return {2 + digits, kNone};
    }

    std::u32string_view p_;
};

}  // namespace

std::u32string required_literal(std::u32string_view pattern) {
    Reader r(pattern);
    std::u32string best, run;
    auto close = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        char32_t c = pattern[i], literal = kNone;
        std::size_t next;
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
            next = r.group_end(i);
        } else if (c == U'[') {
            next = r.class_end(i);
        } else if (c == U'\\') {
            Escape e = r.escape(i);
            next = e.length == kLost ? kLost : i + e.length;
            literal = e.literal;
        } else if (c == U'.' || c == U'^' || c == U'$') {
            next = i + 1;
        } else if (c == U'{' && r.braces(i)) {
            return {};
        } else {
            next = i + 1;
            literal = c;
        }
        if (next == kLost) return {};
        std::size_t q = r.quantifier(next);
        if (q || literal == kNone)
            close();
        else
            run.push_back(literal);
        i = next + q;
    }
    close();
    return best;
}

}  // namespace vexo::core
