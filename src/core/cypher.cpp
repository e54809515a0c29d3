#include "core/cypher.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"
#include "core/word_chars.hpp"

namespace vexo::core {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

inline bool word(char32_t c) noexcept { return is_word_char(c); }

inline bool space(char32_t c) noexcept {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return is_space(c);
}

// A quoted string or back-quoted identifier of the statement, copied as it stands.
struct Span {
    std::size_t begin;
    std::size_t end;
    bool double_quoted;
};

// End (exclusive) of the literal whose opening quote is t[i], or kNone when it
// never closes. Strings take backslash escapes; identifiers double the back-tick.
template <class C>
std::size_t literal_end(const C* t, std::size_t n, std::size_t i) noexcept {
    const char32_t q = t[i];
    if (q == U'`') {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (t[j] != U'`') continue;
            if (j + 1 < n && t[j + 1] == U'`') {
                ++j;
                continue;
            }
            return j + 1;
        }
        return kNone;
    }
    for (std::size_t j = i + 1; j < n; ++j) {
        if (t[j] == U'\\') {
            ++j;
            continue;
        }
        if (t[j] == q) return j + 1;
    }
    return kNone;
}

// End (exclusive) of the comment that starts at t[i] ("//" up to the line's
// end, "/*" through "*/"), or kNone when none starts there or a block never
// closes. Once one block is found never to close, none after it can: `open`
// remembers it, so the text is scanned to its end at most once.
template <class C>
std::size_t comment_end(const C* t, std::size_t n, std::size_t i, bool& open) noexcept {
    if (t[i] != U'/' || i + 1 >= n) return kNone;
    if (t[i + 1] == U'/') {
        std::size_t j = i + 2;
        while (j < n && t[j] != U'\n' && t[j] != U'\r') ++j;
        return j;
    }
    if (t[i + 1] != U'*' || open) return kNone;
    for (std::size_t j = i + 2; j + 1 < n; ++j)
        if (t[j] == U'*' && t[j + 1] == U'/') return j + 2;
    open = true;
    return kNone;
}

// Steps 1 and 2: drops back-tick marks and comments (a line comment would
// swallow the rest of the statement once its line break is gone, and a quote
// in a comment opens no string) and collapses whitespace outside the
// literals, which are copied and recorded. Once a quote of one kind is found
// never to close, none of that kind after it can close either (both scans
// walk the same escapes from there on), so each kind is scanned to the end at
// most once.
template <class C>
void lex(const C* t, std::size_t n, std::vector<C>& buf, std::vector<Span>& spans) {
    bool seen = false, pending = false, open_comment = false;
    bool unclosed[3] = {false, false, false};  // ' " `
    auto flush = [&] {
        if (pending) buf.push_back(static_cast<C>(U' '));
        pending = false;
    };
    // The literal t[i, e), opened by the quote character t[i].
    auto literal = [&](std::size_t i, std::size_t e) {
        flush();
        spans.push_back({buf.size(), buf.size() + (e - i), t[i] == U'"'});
        buf.insert(buf.end(), t + i, t + e);
        seen = true;
    };
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = t[i];
        if (space(c)) {
            pending = true;
            ++i;
            continue;
        }
        if (const std::size_t e = comment_end(t, n, i, open_comment); e != kNone) {
            pending = true;  // it parted the tokens around it
            i = e;
            continue;
        }
        if (c == U'`') {
            std::size_t run = 1;
            while (i + run < n && t[i + run] == U'`') ++run;
            if (run == 1 && seen && !unclosed[2]) {
                const std::size_t e = literal_end(t, n, i);
                if (e != kNone) {
                    literal(i, e);
                    i = e;
                    continue;
                }
                unclosed[2] = true;
            }
            i += run;  // a fence, an inline-code mark or a stray back-tick
            continue;
        }
        if (c == U'\'' || c == U'"') {
            const int kind = c == U'"';
            if (!unclosed[kind]) {
                const std::size_t e = literal_end(t, n, i);
                if (e != kNone) {
                    literal(i, e);
                    i = e;
                    continue;
                }
                unclosed[kind] = true;
            }
        }
        flush();
        buf.push_back(t[i]);
        seen = true;
        ++i;
    }
}

// The lower-case ASCII letter that `c` matches case-insensitively, or 0.
inline char fold(char32_t c) noexcept {
    if (c < 0x80) return static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c);
    if (c == 0x130 || c == 0x131) return 'i';
    if (c == 0x17F) return 's';
    return 0;
}

template <class C>
bool folds_to(const C* w, std::size_t len, std::string_view keyword) noexcept {
    if (len != keyword.size()) return false;
    for (std::size_t i = 0; i < len; ++i)
        if (fold(w[i]) != keyword[i]) return false;
    return true;
}

// Upper-cases w[0, len) when it is one of the keywords. `call`: whether a
// parenthesis or brace follows; count is a keyword only then (count(n),
// COUNT { ... }), and anywhere else a variable, whose case is its name.
template <class C>
void upper_keyword(C* w, std::size_t len, bool call) noexcept {
    static constexpr std::string_view kKeywords[] = {"as", "match", "return", "distinct"};
    if (len != 2 && len != 5 && len != 6 && len != 8) return;
    bool hit = call && folds_to(w, len, "count");
    for (std::string_view k : kKeywords) hit = hit || folds_to(w, len, k);
    if (!hit) return;
    for (std::size_t i = 0; i < len; ++i) {
        const char32_t c = w[i];
        if (c >= U'a' && c <= U'z') w[i] = static_cast<C>(c - 32);
        else if (c == 0x131) w[i] = static_cast<C>(U'I');
        else if (c == 0x17F) w[i] = static_cast<C>(U'S');
    }
}

// Whether the name that ends just before t[k] (one blank between allowed) is
// a label or relationship type, written after ":", "|", "&" or "!": then a
// "|" at t[k] goes on with a type expression ([:KNOWS|return]) rather than
// the projection of a list comprehension ([x IN xs | match]).
template <class C>
bool label_before(const C* t, std::size_t s, std::size_t k) noexcept {
    if (k > s && t[k - 1] == U' ') --k;
    if (k == s) return false;
    if (t[k - 1] == U'`') return true;  // the end of a back-quoted name
    if (!word(t[k - 1])) return false;
    while (k > s && word(t[k - 1])) --k;
    if (k > s && t[k - 1] == U' ') --k;
    if (k == s) return false;
    const char32_t c = t[k - 1];
    return c == U':' || c == U'|' || c == U'&' || c == U'!';
}

// Step 4 on the code between [a, b) of the statement t[s, e), whose
// whitespace is already one blank: the literals' quotes are not word
// characters, so a word never runs into one. A word that names something
// keeps its case, as those names are case-sensitive: a property key
// (n.count, n {.count}, {count: 1}), a label or relationship type (:Match,
// and after |, & or ! in a type expression: [:KNOWS|return]) or a parameter
// ($count).
template <class C>
void upper_keywords(C* t, std::size_t s, std::size_t e, std::size_t a, std::size_t b) noexcept {
    std::size_t i = a;
    while (i < b) {
        if (!word(t[i])) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < b && word(t[j])) ++j;
        const std::size_t p = i > s && t[i - 1] == U' ' ? i - 1 : i;
        const std::size_t q = j < e && t[j] == U' ' ? j + 1 : j;
        const char32_t before = p > s ? static_cast<char32_t>(t[p - 1]) : U'\0';
        const char32_t after = q < e ? static_cast<char32_t>(t[q]) : U'\0';
        const bool names = before == U'.' || before == U':' || before == U'$' || before == U'&' || before == U'!' ||
                           (before == U'|' && label_before(t, s, p - 1)) ||
                           ((before == U'{' || before == U',') && after == U':');
        if (!names) upper_keyword(t + i, j - i, after == U'(' || after == U'{');
        i = j;
    }
}

// Step 5 over buf[s, e), written to `out`.
template <class C>
class MapLiterals {
public:
    MapLiterals(const std::vector<C>& buf, const std::vector<Span>& spans, std::size_t e)
        : t_(buf.data()), spans_(spans), e_(e) {}

    void run(std::size_t s, std::vector<C>& out) {
        std::size_t k = 0;
        std::size_t p = s;
        while (p < e_) {
            if (k < spans_.size() && spans_[k].begin == p) {
                out.insert(out.end(), t_ + p, t_ + spans_[k].end);
                p = spans_[k].end;
                ++k;
                continue;
            }
            if (t_[p] == U'{') {
                const std::size_t next = tidy(p, k, out);
                if (next != kNone) {
                    p = next;
                    while (k < spans_.size() && spans_[k].begin < p) ++k;
                    continue;
                }
            }
            out.push_back(t_[p]);
            ++p;
        }
    }

private:
    std::size_t skip_blanks(std::size_t q) const noexcept {
        while (q < e_ && space(t_[q])) ++q;
        return q;
    }

    // The closing brace after the quote at `c`, with only blanks between, or kNone.
    std::size_t brace_after(std::size_t c) const noexcept {
        const std::size_t r = skip_blanks(c + 1);
        return r < e_ && t_[r] == U'}' ? r : kNone;
    }

    // When a literal starts at `p` (spans_[k] is the first span not before p),
    // writes it tidied and returns the position after it; else kNone.
    std::size_t tidy(std::size_t p, std::size_t k, std::vector<C>& out) {
        std::size_t q = skip_blanks(p + 1);
        const std::size_t key = q;
        while (q < e_ && word(t_[q])) ++q;
        const std::size_t key_end = q;
        if (key_end == key) return kNone;
        q = skip_blanks(q);
        if (q >= e_ || t_[q] != U':') return kNone;
        q = skip_blanks(q + 1);
        if (q >= e_ || t_[q] != U'"') return kNone;
        const bool opens_span = k < spans_.size() && spans_[k].begin == q;
        const std::size_t from = opens_span ? q : q + 1;
        if (from >= no_close_from_) return kNone;

        // The first double quote after the opening one (a string's closing
        // quote, or one that closes nothing) that only blanks part from a brace.
        std::size_t quote = kNone, brace = kNone;
        std::size_t pos = q + 1, kk = k;
        if (opens_span) {
            pos = spans_[k].end;
            kk = k + 1;
            brace = brace_after(pos - 1);
            if (brace != kNone) quote = pos - 1;
        }
        while (quote == kNone && pos < e_) {
            if (kk < spans_.size() && spans_[kk].begin == pos) {
                pos = spans_[kk].end;
                if (spans_[kk++].double_quoted && (brace = brace_after(pos - 1)) != kNone) quote = pos - 1;
                continue;
            }
            if (t_[pos] == U'"' && (brace = brace_after(pos)) != kNone) quote = pos;
            ++pos;
        }
        if (quote == kNone) {
            no_close_from_ = from;
            return kNone;
        }
        out.push_back(static_cast<C>(U'{'));
        out.insert(out.end(), t_ + key, t_ + key_end);
        out.push_back(static_cast<C>(U':'));
        out.push_back(static_cast<C>(U' '));
        out.insert(out.end(), t_ + q, t_ + quote + 1);
        out.push_back(static_cast<C>(U'}'));
        return brace + 1;
    }

    const C* t_;
    const std::vector<Span>& spans_;
    std::size_t e_;
    // A search for a closing quote from here found none, so none from later can.
    std::size_t no_close_from_ = kNone;
};

}  // namespace

template <class C>
void clean_cypher(const C* text, std::size_t n, std::vector<C>& out) {
    out.clear();
    std::vector<C> buf;
    buf.reserve(n);
    std::vector<Span> spans;
    lex(text, n, buf, spans);

    // Step 3: "cypher" at the very start; a literal's quote cannot be among
    // those six letters, so no literal starts before the cut.
    std::size_t s = 0, e = buf.size();
    static constexpr char kPrefix[] = "cypher";
    if (e >= 6) {
        bool prefix = true;
        for (std::size_t i = 0; i < 6 && prefix; ++i)
            prefix = buf[i] < 0x80 && static_cast<char>(buf[i] | 0x20) == kPrefix[i];
        if (prefix) s = 6;
    }
    // Step 6 before 4 and 5, which never touch the ends: blanks there are
    // code (a literal begins and ends with its quote).
    while (s < e && space(buf[s])) ++s;
    while (e > s && space(buf[e - 1])) --e;

    std::size_t p = s;
    for (const Span& span : spans) {
        upper_keywords(buf.data(), s, e, p, span.begin);
        p = span.end;
    }
    upper_keywords(buf.data(), s, e, p, e);

    out.reserve(e - s);
    MapLiterals<C>(buf, spans, e).run(s, out);
}

std::u32string clean_cypher(std::u32string_view text) {
    std::vector<char32_t> out;
    clean_cypher(text.data(), text.size(), out);
    return std::u32string(out.begin(), out.end());
}

template void clean_cypher<std::uint8_t>(const std::uint8_t*, std::size_t, std::vector<std::uint8_t>&);
template void clean_cypher<std::uint16_t>(const std::uint16_t*, std::size_t, std::vector<std::uint16_t>&);
template void clean_cypher<std::uint32_t>(const std::uint32_t*, std::size_t, std::vector<std::uint32_t>&);
template void clean_cypher<char32_t>(const char32_t*, std::size_t, std::vector<char32_t>&);

}  // namespace vexo::core
