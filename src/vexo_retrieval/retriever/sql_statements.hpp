// What both generations of SQL retrievers share: the test of the caller's SQL
// text, the one statement that a language model's SQL becomes before it
// reaches a store, the default extractor, and the pieces of a correction by a
// language model. The messages live here, once.
#pragma once

#include <climits>
#include <optional>

#include "interop/interop.hpp"

namespace vexo_retrieval::sql {

namespace nb = nanobind;

inline constexpr char kEmptyQuery[] = "The input query is empty or not a string. Pass a non-empty string and retry.";
inline constexpr char kUnsupportedOutput[] =
    "The language model returned an unsupported output. Use a language model that returns text or structured "
    "output and retry.";
inline constexpr char kMissingModel[] =
    "A retry language model is missing. Provide lm_request_processor when max_retries is greater than 0 and retry.";

// A str holding something besides whitespace: `isinstance(v, str) and v.strip()`
// (str.strip() trims exactly the code points Py_UNICODE_ISSPACE accepts).
inline bool is_nonblank_text(nb::handle v) {
    PyObject* s = v.ptr();
    if (!PyUnicode_Check(s)) return false;
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// ---------------------------------------------------------------------------
// The statement a language model wrote

// The parser's pieces, bound once by bind_parser() from the modules' top level
// (under the import lock, before any retriever exists); kept for the process.
inline PyObject* g_dialect = nullptr;      // the parser's generic dialect
inline PyObject* g_command = nullptr;      // sqlglot.expressions.Command
inline PyObject* g_parse_error = nullptr;  // sqlglot.errors.ParseError

inline void bind_parser() {
    if (g_parse_error) return;
    nb::object dialect = vx::Call().arg(nb::none()).method(vx::import_from("sqlglot.dialects.dialect", "Dialect"),
                                                          "get_or_raise");
    nb::object command = vx::import_from("sqlglot.expressions", "Command");
    nb::object parse_error = vx::import_from("sqlglot.errors", "ParseError");
    g_dialect = dialect.release().ptr();
    g_command = command.release().ptr();
    g_parse_error = parse_error.release().ptr();
}

// What the parser says is wrong, without its terminal highlighting: the first
// error's description and place for a ParseError, else the error's text.
inline nb::object parse_detail(nb::handle error, bool parse_error) {
    nb::object detail;
    try {
        nb::object errors = parse_error ? vx::getattr(error, "errors") : nb::none();
        if (PyList_Check(errors.ptr()) && vx::len(errors) > 0) {
            nb::object first = vx::getitem(errors, nb::int_(0));
            detail = vx::message({vx::getitem(first, nb::str("description")), " (line ",
                                  vx::getitem(first, nb::str("line")), ", column ", vx::getitem(first, nb::str("col")),
                                  ")"});
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return detail.is_valid() ? detail : nb::str(error);
}

// Engines disagree on comments (nested or not), on quotes and on escapes, so
// the model's own text never reaches a store: it must parse as exactly one
// statement, and the store gets that statement as the parser renders it, with
// its comments dropped and its names and strings quoted afresh. What the
// parser keeps only as raw text (a command it does not understand) is refused,
// and so is a rendering that still holds a statement separator or a comment
// marker: those can only sit inside quoted text or a hint, where an engine
// with other escape rules (a backslash, say) could end the quote elsewhere.
// A text that is not a str raises RetrievalTypeError; a refusal raises
// RetrievalValueError.
inline nb::object model_statement(nb::handle sql) {
    if (!PyUnicode_Check(sql.ptr()))
        vx::raise(vx::Coded::Type,
                  vx::message({"The SQL query must be a string, got ",
                               vx::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(sql.ptr()))), "__name__"),
                               ". Pass the SQL text as a string and retry."}));
    nb::handle dialect(g_dialect);
    nb::object statement, rendered, failure;
    Py_ssize_t statements = 0;
    bool parse_error = false;
    try {
        vx::for_each(vx::Call().arg(sql).method(dialect, "parse"), [&](nb::handle expression) {
            if (expression.is_none()) return;  // an empty piece between two `;`
            if (++statements == 1) statement = nb::borrow(expression);
        });
        if (statements == 1 && !nb::isinstance(statement, nb::handle(g_command)))
            rendered = vx::Call().arg(statement).kw("copy", Py_False).kw("comments", Py_False).method(dialect,
                                                                                                   "generate");
    } catch (nb::python_error& e) {
        // Whatever stops the parser fails the check, as a syntax error does.
        if (!e.matches(PyExc_Exception)) throw;
        parse_error = e.matches(nb::handle(g_parse_error));
        failure = vx::exception_value(e);
    }
    if (failure.is_valid())
        vx::raise_from(vx::Coded::Value,
                       vx::message({"The SQL query does not parse: ", parse_detail(failure, parse_error),
                                    ". Fix the SQL syntax and retry."}),
                       failure);
    if (statements != 1)
        vx::raise(vx::Coded::Value,
                  vx::message({"The SQL text holds ", nb::int_(statements),
                               " statements, and exactly one can run. Pass a single statement and retry."}));
    if (!rendered.is_valid())
        vx::raise(vx::Coded::Value,
                  "The SQL query does not parse: the parser reads it only as an opaque command. Write a statement "
                  "the SQL parser understands and retry.");
    for (const char* marker : {";", "--", "/*", "*/"})
        if (vx::contains(rendered, nb::str(marker)))
            vx::raise(vx::Coded::Value,
                      vx::message({"The SQL query holds '", marker,
                                   "' inside quoted text or a hint, which database engines read differently. "
                                   "Write the statement without it and retry."}));
    return rendered;
}

// ---------------------------------------------------------------------------
// Correction by a language model

// The default extractor: the model's output when it is a str.
inline nb::object default_extract(vx::Args& a) {
    nb::handle result = a["result"];
    if (!PyUnicode_Check(result.ptr())) vx::raise(vx::Coded::Value, kUnsupportedOutput);
    return nb::borrow(result);
}

inline nb::object identity(vx::Args& a) { return a["query"]; }

// A new identity function, the preprocessing of a retriever given none.
inline nb::object identity_function(const char* module) {
    return vx::make_function({"_identity", {}, module, "Return the SQL text unchanged.",
                              {vx::arg("query").ann("str"), vx::returns("str")}},
                             identity);
}

// Parameters every SQL retriever's constructor declares alike.
inline vx::Param lm_request_processor_param() {
    return vx::arg("lm_request_processor", nb::none()).ann("LMRequestProcessor | None");
}
inline vx::Param extract_func_param() {
    return vx::arg("extract_func", nb::none())
        .ann("Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None");
}
inline vx::Param preprocess_query_func_param() {
    return vx::arg("preprocess_query_func", nb::none()).ann("Callable[[str], str] | None");
}

// The static `_default_extract_func` of a base class.
inline void def_default_extractor(vx::ClassBody& body) {
    body.def_static("_default_extract_func",
                    {vx::arg("result").ann("str | list[str] | dict[str, str | list[str]]"),
                     vx::returns("str | list[str]")},
                    default_extract, "The language model's output when it is text; anything else is refused.");
}

// `__init__` wrapped by the core library's `deprecated` marker, as the
// deprecated generation's constructors are declared. The class carries
// `__deprecated__` as well (as warnings.deprecated sets it), so that editors
// and type checkers flag every use of it, not only a construction.
inline void def_deprecated_init(vx::ClassBody& body, nb::handle deprecated, std::vector<vx::Param> params,
                                vx::SyncImpl init, const char* details) {
    nb::object marker = vx::Call()
                            .kw("deprecated_in", nb::str("0.6.5"))
                            .kw("removed_in", nb::str("0.7.0"))
                            .kw("details", nb::str(details))(deprecated);
    body.def("__init__", std::move(params), init).decorate("__init__", marker);
    body.attr("__deprecated__",
              nb::str((body.qualname() + " is deprecated since 0.6.5 and will be removed in 0.7.0. " + details).c_str()));
}

// The attempt count of a retrieval: max_retries + 1, read as range() reads it
// (an integer, else the host's TypeError).
inline long long attempt_count(nb::handle max_retries) {
    std::optional<long long> n = vx::small_int(vx::index(max_retries));
    if (!n || *n == LLONG_MAX) vx::raise(PyExc_OverflowError, "max_retries is too large. Use a smaller number and retry.");
    return *n + 1;
}

// The debug line of a failed attempt.
inline void log_failed_attempt(nb::handle logger, long long attempt, nb::handle error) {
    vx::Call()
        .arg(vx::message({"Query execution failed on attempt ", nb::int_(attempt), ": ", error}))
        .method(logger, "debug");
}

// The prompt variables of a correction: the caller's extra variables (a
// mapping, or none), "query" (the failed SQL) and "error_message" (the text of
// the failure). On a shared key the caller's variables win when `extras_win`.
inline nb::dict correction_request(nb::handle prompt_kwargs, nb::handle query, nb::handle error, bool extras_win) {
    nb::dict request;
    if (!extras_win && !prompt_kwargs.is_none()) request.update(prompt_kwargs);
    request["query"] = query;
    request["error_message"] = nb::str(error);
    if (extras_win && !prompt_kwargs.is_none()) request.update(prompt_kwargs);
    return request;
}

// The extracted SQL as the next statement to run, trimmed of its code fence by
// `format_sql_query`; a value that is not a str fails with `error` as cause.
inline nb::object corrected_sql(nb::handle extracted, nb::handle error, nb::handle format_sql_query) {
    if (!PyUnicode_Check(extracted.ptr()))
        vx::raise_from(vx::Coded::Value,
                       vx::message({"The extracted SQL is not a string: ", extracted,
                                    ". Update the extractor to return a string and retry."}),
                       error);
    return vx::call1(format_sql_query, extracted);
}

}  // namespace vexo_retrieval::sql
