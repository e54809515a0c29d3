// Message templates (vx::message): texts whose values the host formats in,
// their count checked against the template when the program is built.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <type_traits>

namespace vx {

namespace nb = nanobind;

namespace detail {

// Not constexpr: reaching either while a template is checked fails the build.
void a_brace_is_neither_a_hole_nor_doubled();
void the_template_takes_another_count_of_values();

// Walks a template as it is filled: literal(c) for each character it stands
// for (a doubled brace is one brace), hole() for each `{}`. A lone brace fails
// the build; the count of holes must be `values`.
template <class Literal, class Hole>
consteval void walk_template(const char* text, std::size_t values, Literal&& literal, Hole&& hole) {
    std::size_t holes = 0;
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        const char c = text[i], next = text[i + 1];
        if ((c == '{' && next == '{') || (c == '}' && next == '}')) {
            literal(c);
            ++i;
        } else if (c == '{' && next == '}') {
            hole();
            ++holes;
            ++i;
        } else if (c == '{' || c == '}') {
            a_brace_is_neither_a_hole_nor_doubled();
        } else {
            literal(c);
        }
    }
    if (holes != values) the_template_takes_another_count_of_values();
}

}  // namespace detail

// A message template: its text with `{}` where each value goes, in order, as
// an f-string places `{value}` (`{{` and `}}` stand for braces); values are
// formatted by the host (format(value, "")) and stay host strings throughout,
// so nothing is lost for text UTF-8 cannot carry. How many
// values it takes is checked when the program is built, so a template kept
// apart from its use (each subsystem's texts sit in one header) cannot
// disagree with the call that fills it:
//     inline constexpr char kTooMany[] = "{} chunks, at most {} allowed";
//     vx::raise(vx::Coded::Value, vx::message(kTooMany, nb::int_(n), limit));
// Every text of the library reaches the host this way, a fixed one too
// (vx::message(kText), no values): an error's message, a log line, a text
// kept on an object. A line the logger formats itself takes the same
// template to vx::log_lazily (logging.hpp).
template <std::size_t N>
class Template {
public:
    consteval Template(const char* text) : text_(text) {  // NOLINT: a literal is a template
        detail::walk_template(text, N, [](char) {}, [] {});
    }
    constexpr const char* c_str() const noexcept { return text_; }

private:
    const char* text_;
};
// The text of a checked template with its n values formatted in.
nb::str fill(const char* text, const nb::handle* values, std::size_t n);
template <class... V>
nb::str message(std::type_identity_t<Template<sizeof...(V)>> text, const V&... values) {
    const nb::handle held[sizeof...(V) + 1] = {nb::handle(values)...};
    return fill(text.c_str(), held, sizeof...(V));
}

}  // namespace vx
