// What both generations of SQL retrievers share: the test of the caller's SQL
// text, the one statement that a language model's SQL becomes before it
// reaches a store, the default extractor, the pieces of a correction by a
// language model, and the parameters their constructors declare alike.
#pragma once

#include <climits>
#include <optional>

#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/search.hpp"
#include "vexo_retrieval/retriever/sql_texts.hpp"
#include "vexo_retrieval/utils/sql_parser.hpp"

namespace vexo_retrieval::sql {

namespace nb = nanobind;

// A str holding something besides whitespace: `isinstance(v, str) and v.strip()`
// (str.strip() trims exactly the code points Py_UNICODE_ISSPACE accepts).
inline bool is_nonblank_text(nb::handle v) { return PyUnicode_Check(v.ptr()) && vx::has_non_space(v); }

// ---------------------------------------------------------------------------
// The statement a language model wrote

// What the parser says is wrong, without its terminal highlighting: the first
// error's description and place for a ParseError, else the error's text.
inline nb::str parse_detail(const vx::Outcome& parsed) {
    nb::handle error = parsed.error();
    vx::Outcome place = vx::attempt([&]() -> nb::object {
        nb::object errors = parsed.matches(g_parse_error) ? vx::getattr(error, "errors") : nb::none();
        if (!PyList_Check(errors.ptr()) || vx::len(errors) == 0) return nb::none();
        nb::object first = vx::getitem(errors, nb::int_(0));
        return vx::message(texts::kParsePlace, vx::getitem(first, nb::str("description")),
                           vx::getitem(first, nb::str("line")), vx::getitem(first, nb::str("col")));
    });
    // An error that cannot say where falls back on its text.
    nb::object detail = vx::recover(place, [](nb::handle) { return nb::none(); });
    return detail.is_none() ? nb::str(error) : nb::borrow<nb::str>(detail);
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
        vx::raise(vx::Coded::Type, vx::message(texts::kStatementNotStr, vx::getattr(sql.type(), "__name__")));
    nb::object rendered;
    std::size_t statements = 0;
    vx::Outcome parsed = vx::attempt([&] {
        std::vector<nb::object> found = statements_of(vx::Call().arg(sql).method(g_dialect, "parse"));
        statements = found.size();
        if (statements == 1 && !nb::isinstance(found[0], g_command))
            rendered =
                vx::Call().arg(found[0]).kw("copy", Py_False).kw("comments", Py_False).method(g_dialect, "generate");
    });
    // Whatever stops the parser fails the check, as a syntax error does.
    vx::recover(parsed, [&](nb::handle failure) -> nb::object {
        vx::raise_from(vx::Coded::Value, vx::message(texts::kDoesNotParse, parse_detail(parsed)), failure);
    });
    if (statements != 1) vx::raise(vx::Coded::Value, vx::message(texts::kStatementCount, nb::int_(statements)));
    if (!rendered.is_valid()) vx::raise(vx::Coded::Value, texts::kOpaqueCommand);
    for (const char* marker : {";", "--", "/*", "*/"}) {
        nb::str text(marker);
        if (vx::contains(rendered, text)) vx::raise(vx::Coded::Value, vx::message(texts::kMarkerInQuotes, text));
    }
    return rendered;
}

// The statement attempt `attempt` runs: the current SQL through the
// retriever's preprocessing; the caller's statement (attempt 0) as written, a
// model's correction as the parser renders it.
inline nb::object statement_to_run(nb::handle self, nb::handle current, long long attempt) {
    nb::object sql = vx::call1(vx::getattr(self, "preprocess_query_func"), current);
    return attempt > 0 ? model_statement(sql) : sql;
}

// ---------------------------------------------------------------------------
// Correction by a language model

// The default extractor: the model's output when it is a str.
inline nb::object default_extract(vx::Args& a) {
    nb::handle result = a["result"];
    if (!PyUnicode_Check(result.ptr())) vx::raise(vx::Coded::Value, texts::kUnsupportedOutput);
    return nb::borrow(result);
}

inline nb::object identity(vx::Args& a) { return a["query"]; }

// A new identity function, the preprocessing of a retriever given none.
inline nb::object identity_function(const char* module) {
    return vx::make_function(
        {"_identity", {}, module, "Return the SQL text unchanged.", {vx::arg("query").ann("str"), vx::returns("str")}},
        identity);
}

// The constructors' check: a retry needs a model to write the corrected SQL.
inline void require_model_for_retries(nb::handle max_retries, nb::handle lm_request_processor) {
    if (vx::compare(max_retries, nb::int_(0), Py_GT) && !vx::truthy(lm_request_processor))
        vx::raise(vx::Coded::Value, texts::kMissingModel);
}

// The attempt count of a retrieval: max_retries + 1, read as range() reads it
// (an integer, else the host's TypeError); any negative count makes none.
inline long long attempt_count(nb::handle max_retries) {
    nb::int_ count = vx::index(max_retries);
    std::optional<long long> n = vx::small_int(count);
    if (!n && vx::compare(count, nb::int_(0), Py_LT)) return 0;
    if (!n || *n == LLONG_MAX) vx::raise(PyExc_OverflowError, texts::kTooManyRetries);
    return *n + 1;
}

// Which side a key of the caller's prompt variables and one of the correction's
// own ("query", "error_message") keeps when they share a name.
enum class SharedKey { CorrectionWins, CallerWins };

// The prompt variables of a correction: the caller's extra variables (a
// mapping, or none), "query" (the failed SQL) and "error_message" (the text of
// the failure).
inline nb::dict correction_request(nb::handle prompt_kwargs, nb::handle query, nb::handle error, SharedKey shared) {
    bool caller_wins = shared == SharedKey::CallerWins;
    nb::dict request = vx::new_dict();
    if (!caller_wins && !prompt_kwargs.is_none()) request.update(prompt_kwargs);
    request["query"] = query;
    request["error_message"] = nb::str(error);
    if (caller_wins && !prompt_kwargs.is_none()) request.update(prompt_kwargs);
    return request;
}

// The extracted SQL as the next statement to run, trimmed of its code fence by
// `format_sql_query`; a value that is not a str fails with `error` as cause.
inline nb::object corrected_sql(nb::handle extracted, nb::handle error, nb::handle format_sql_query) {
    if (!PyUnicode_Check(extracted.ptr()))
        vx::raise_from(vx::Coded::Value, vx::message(texts::kNotAString, extracted), error);
    return vx::call1(format_sql_query, extracted);
}

// ---------------------------------------------------------------------------
// Declarations both generations share

// The static `_default_extract_func` of a base class.
inline void def_default_extractor(vx::ClassBody& body) {
    body.def_static(
        "_default_extract_func",
        {vx::arg("result").ann("str | list[str] | dict[str, str | list[str]]"), vx::returns("str | list[str]")},
        default_extract, "The language model's output when it is text; anything else is refused.");
}

// `__init__` wrapped by the core library's `deprecated` marker, as the
// deprecated generation's constructors are declared. The class carries
// `__deprecated__` as well (as warnings.deprecated sets it), so that editors
// and type checkers flag every use of it, not only a construction.
inline void def_deprecated_init(vx::ClassBody& body, nb::handle deprecated, std::vector<vx::Param> params,
                                vx::SyncImpl init, const char* summary, const char* details) {
    nb::str advice(details);
    nb::object marker = vx::Call()
                            .kw("deprecated_in", nb::str("0.6.5"))
                            .kw("removed_in", nb::str("0.7.0"))
                            .kw("details", advice)(deprecated);
    body.def("__init__", std::move(params), init, summary).decorate("__init__", marker);
    body.attr("__deprecated__", vx::message(texts::kDeprecated, nb::str(body.qualname().c_str()), advice));
}

// The store of the current generation.
inline vx::Param current_store_param() {
    return vexo_retrieval::retriever::data_store_param(
        "The store the SQL runs on, held by reference and not checked: a wrong store shows when a statement "
        "runs. Its coroutine `query(sql, params=..., max_rows=...)` runs one statement and returns a DataFrame.");
}

// The store of the deprecated generation, and its retrieve(): the base's
// abstract declaration and the basic retriever's own (`query_doc` tells what
// each does with the query).
inline vx::Param legacy_store_param() {
    return vx::arg("sql_data_store")
        .ann("BaseSQLDataStore")
        .doc(
            "The legacy SQL store the SQL runs on, held by reference and not checked. Its coroutine `query(sql)` "
            "runs one SQL text and returns a DataFrame.");
}
inline std::vector<vx::Param> legacy_retrieve_params(const char* query_doc) {
    return {"self",
            vx::arg("query").ann("str").doc(query_doc),
            vx::arg("event_emitter", nb::none())
                .ann("EventEmitter | None")
                .doc("Accepted and never read: no events are emitted. Defaults to None."),
            vx::arg("prompt_kwargs", nb::none())
                .ann("dict[str, Any] | None")
                .doc("Extra prompt variables of a correction request, added after \"query\" and "
                     "\"error_message\", so that a key of either name replaces them; the dict itself is not "
                     "changed. Defaults to None: those two only."),
            vx::arg("return_query", false)
                .ann("bool")
                .doc("When true, the result is the pair (the SQL before preprocessing, the DataFrame). Defaults to "
                     "False."),
            vx::returns("pd.DataFrame | tuple[str, pd.DataFrame]")
                .doc("The store's DataFrame, or the pair with return_query.")};
}

// Parameters every SQL retriever's constructor declares alike.
inline vx::Param lm_request_processor_param() {
    return vx::arg("lm_request_processor", nb::none())
        .ann("LMRequestProcessor | None")
        .doc(
            "Asks a language model to correct SQL that failed: its `process` gets the prompt variables "
            "\"query\" (the failed SQL) and \"error_message\" (the error's text), with `prompt_kwargs`, as "
            "keyword arguments. Defaults to None: no correction is asked for.");
}
inline vx::Param extract_func_param() {
    return vx::arg("extract_func", nb::none())
        .ann("Callable[[str | list[str] | dict[str, str | list[str]]], str | list[str]] | None")
        .doc(
            "Called with the request processor's output alone; returns the corrected SQL, which must be a str "
            "(anything else raises RetrievalValueError) and loses a surrounding Markdown SQL code fence. After "
            "the preprocessing it runs only as the one statement the SQL parser reads in it, rendered by the "
            "parser without comments; more statements, or a separator or comment marker left inside quoted "
            "text, fail that attempt with RetrievalValueError, as a failed execution does. Defaults to None: the "
            "output itself, refused with RetrievalValueError unless it is a str.");
}
inline vx::Param preprocess_query_func_param() {
    return vx::arg("preprocess_query_func", nb::none())
        .ann("Callable[[str], str] | None")
        .doc(
            "Applied to the SQL before every execution, a corrected statement's included. Defaults to None: "
            "the SQL runs as it is.");
}
inline vx::Param max_retries_param() {
    return vx::arg("max_retries", 0)
        .ann("int")
        .doc(
            "How many corrected statements may run after the first execution fails: at most max_retries + 1 "
            "executions and max_retries requests to the model. Defaults to 0: no correction. Above 0 it needs "
            "`lm_request_processor`, else RetrievalValueError; a negative value runs nothing, and every "
            "retrieval raises RetrievalValueError.");
}

}  // namespace vexo_retrieval::sql
