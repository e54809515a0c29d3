// Logging: loggers as the calling module finds them, and the two ways a line
// of the library is logged (vx::log, vx::log_lazily).
#pragma once

#include "interop/calls.hpp"
#include "interop/messages.hpp"
#include "interop/names.hpp"

#include <cstddef>
#include <type_traits>

namespace vx {

namespace nb = nanobind;

// self.<attr> = manager().get_logger(type(self).__name__): the logger named
// after the instance's concrete class, kept on it and returned. `manager` is
// the core library's LoggerManager as the calling module reads it now
// (globals["LoggerManager"]), so a name rebound on the module is honoured, and
// only while it is.
nb::object keep_class_logger(nb::handle self, nb::handle manager, Name attr = "_logger");

// Where a module's own logger comes from: the core library's LoggerManager,
// as the module binds it (m.LoggerManager().get_logger(name)), or the host's
// standard logging (logging.getLogger(name)).
enum class Loggers { Manager, Standard };
// m.<attr> = the logger named after the module (its __name__), made now from
// `from`; returned. What a module makes when it loads.
//     vx::module_logger(m, "_logger", vx::Loggers::Manager);
nb::object module_logger(nb::module_& m, Name attr, Loggers from);

enum class Level { Debug, Info, Warning, Error };

// A line of the library is logged from a message template (vx::message's `{}`
// syntax, its count of values checked when the program is built), one of two
// ways; either calls logger.<level>(...), the level's method looked up on the
// logger at the call, so anything with debug/info/warning/error methods serves.
//
// vx::log: a prepared message, made now by vx::message. It is the record's
// msg, with no args; a fixed line is logged this way.
//     vx::log(logger, vx::Level::Warning, vx::message(texts::kEmptyQuery));
//     vx::log(logger, vx::Level::Info, vx::message(texts::kReranked, count, kept));
void log(nb::handle logger, Level level, nb::handle message);
// The same with the rest of `call`'s arguments after its message: extra= fields.
//     vx::log(logger, vx::Level::Info, vx::Call().arg(vx::message(texts::kStarted)).kw("extra", fields));
void log(nb::handle logger, Level level, const Call& call);

// vx::log_lazily: a line the logger formats itself, when a handler asks for
// its text. The record's msg is the template as a %-format (each `{}` becomes
// `%s`, a `%` becomes `%%`, a doubled brace one brace: made when the program
// is built) and its args are the values as given, which a handler may read; a
// value whose str() fails fails there, not at the call.
//     inline constexpr char kInvalidInput[] = "Invalid input: {}\nError: {}";
//     vx::log_lazily(logger, vx::Level::Error, kInvalidInput, query, error);
//     // as logger.error("Invalid input: %s\nError: %s", query, error)
// It takes 1 to 7 values.
template <std::size_t N>
class LogTemplate {
public:
    static constexpr std::size_t kCapacity = 256;  // of the %-format, its end included

    consteval LogTemplate(const char* text) {  // NOLINT: a literal is a template
        std::size_t at = 0;
        auto put = [&](char c) {
            if (at + 1 >= kCapacity) a_log_template_longer_than_the_capacity();
            format_[at++] = c;
        };
        detail::walk_template(
            text, N,
            [&](char c) {
                if (c == '%') put('%');
                put(c);
            },
            [&] {
                put('%');
                put('s');
            });
        format_[at] = '\0';
    }
    constexpr const char* format() const noexcept { return format_; }

private:
    static void a_log_template_longer_than_the_capacity();  // not constexpr: reaching it fails the build
    char format_[kCapacity] = {};
};

namespace detail {
void log_lazily(nb::handle logger, Level level, const char* format, const nb::handle* values, std::size_t n);
}  // namespace detail

template <class... V>
void log_lazily(nb::handle logger, Level level, const std::type_identity_t<LogTemplate<sizeof...(V)>>& text,
                const V&... values) {
    static_assert(sizeof...(V) >= 1 && sizeof...(V) <= 7,
                  "a lazily formatted line takes 1 to 7 values; a fixed line is vx::log(..., vx::message(text))");
    const nb::handle held[sizeof...(V) + 1] = {nb::handle(values)...};
    detail::log_lazily(logger, level, text.format(), held, sizeof...(V));
}

}  // namespace vx
