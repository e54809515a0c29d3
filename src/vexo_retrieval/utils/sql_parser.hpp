// What the SQL retrievers and the text-to-SQL transformer share: the SQL
// parser's pieces, the statements it finds in a text, and the log line of a
// failed attempt.
#pragma once

#include <vector>

#include "interop/interop.hpp"

namespace vexo_retrieval::sql {

namespace nb = nanobind;

// The parser's pieces, bound once by bind_parser() from the modules' top level
// (under the import lock, before any component exists); kept for the process.
inline vx::Kept g_dialect;    // the parser's generic dialect
inline vx::Kept g_semicolon;  // sqlglot.expressions.Semicolon: a bare `;` holding a comment

inline void bind_parser() {
    if (g_semicolon.ptr()) return;
    nb::object dialect =
        vx::Call().arg(nb::none()).method(vx::import_from("sqlglot.dialects.dialect", "Dialect"), "get_or_raise");
    g_dialect = dialect;
    g_semicolon = vx::import_from("sqlglot.expressions", "Semicolon");
}

// The statements among the parser's pieces of a text: not the empty piece
// between two `;`, nor the bare `;` it makes of a comment after the last one.
inline std::vector<nb::object> statements_of(nb::handle pieces) {
    std::vector<nb::object> statements;
    vx::for_each(pieces, [&](nb::handle piece) {
        if (!piece.is_none() && !vx::isinstance(piece, g_semicolon)) statements.push_back(nb::borrow(piece));
    });
    return statements;
}

// Logs the failure of attempt `number` at debug level on `owner.<logger>`
// (`text` gets the number and the error) as the handling of that failure: an
// error raised meanwhile (the failure's __str__ raising, say) comes out with
// the failure as its context, as from an except clause.
inline void log_failed_attempt(nb::handle owner, vx::Name logger, const vx::Outcome& failed, vx::Template<2> text,
                               long long number) {
    vx::recover(failed, [&](nb::handle error) {
        vx::log(vx::getattr(owner, logger), vx::Level::Debug, vx::message(text, nb::int_(number), error));
        return nb::none();
    });
}

}  // namespace vexo_retrieval::sql
