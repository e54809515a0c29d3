// What both generations of SQL retrievers share: the test of the caller's SQL
// text, the check of a language model's SQL before it reaches a store, the
// default extractor, the pieces of a correction by a language model, and the
// parameters their constructors declare alike.
#pragma once

#include <climits>
#include <optional>
#include <string>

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

// What ends a statement or opens or closes a comment on one of the common
// engines: `#` opens a comment on MySQL and MariaDB.
inline constexpr const char* kMarkers[] = {";", "--", "/*", "*/", "#"};

// The check of a statement a language model wrote, before it reaches a store
// as it is: it is never rewritten, so a valid statement returns on the store
// what it returns when run directly. Engines disagree on quotes and escapes (a
// backslash ends no quote on one and escapes it on another), so no reading of
// the text can tell for all of them whether a marker above sits inside quoted
// text: one anywhere is refused. Without them no common engine ends the
// statement early or hides text from the parser, so where the parser reads the
// text it must read exactly one statement; text it cannot read is not refused
// for that (the store's run tests it). Not covered: an engine that runs
// several statements without any separator between them. A text that is not a
// str raises RetrievalTypeError; a refusal raises RetrievalValueError.
inline void check_model_statement(nb::handle sql) {
    if (!PyUnicode_Check(sql.ptr()))
        vx::raise(vx::Coded::Type, vx::message(texts::kStatementNotStr, vx::getattr(sql.type(), "__name__")));
    // Read in place, whatever a str subclass says of itself.
    std::u32string text;
    vx::append_code_points(sql, text);
    for (const char* marker : kMarkers) {
        std::u32string wide(marker, marker + std::char_traits<char>::length(marker));
        if (text.find(wide) == std::u32string::npos) continue;
        nb::str shown(marker);
        vx::raise(vx::Coded::Value, vx::message(texts::kMarker, shown, shown));
    }
    // The parser reads the same code points, as a plain str.
    nb::str plain = vx::str_from_code_points(text);
    vx::Outcome parsed =
        vx::attempt([&] { return nb::int_(statements_of(vx::Call().arg(plain).method(g_dialect, "parse")).size()); });
    nb::object count = vx::recover(parsed, [](nb::handle) { return nb::none(); });
    if (!count.is_none() && !vx::compare(count, nb::int_(1), Py_EQ))
        vx::raise(vx::Coded::Value, vx::message(texts::kStatementCount, count));
}

// The statement attempt `attempt` runs: the current SQL through the
// retriever's preprocessing, the caller's (attempt 0) as written, a model's
// correction once it passes the check above.
inline nb::object statement_to_run(nb::handle self, nb::handle current, long long attempt) {
    nb::object sql = vx::call1(vx::getattr(self, "preprocess_query_func"), current);
    if (attempt > 0) check_model_statement(sql);
    return sql;
}

// ---------------------------------------------------------------------------
// Correction by a language model

// The default extractor: the model's output when it is a str.
inline nb::object default_extract(vx::Args& a) {
    nb::handle result = a["result"];
    if (!PyUnicode_Check(result.ptr())) vx::raise(vx::Coded::Value, vx::message(texts::kUnsupportedOutput));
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
        vx::raise(vx::Coded::Value, vx::message(texts::kMissingModel));
}

// The attempt count of a retrieval: max_retries + 1, read as range() reads it
// (an integer, else the host's TypeError); any negative count makes none.
inline long long attempt_count(nb::handle max_retries) {
    nb::int_ count = vx::index(max_retries);
    std::optional<long long> n = vx::small_int(count);
    if (!n && vx::compare(count, nb::int_(0), Py_LT)) return 0;
    if (!n || *n == LLONG_MAX) vx::raise(PyExc_OverflowError, vx::message(texts::kTooManyRetries));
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

// The extracted SQL as the next statement to run: trimmed of its code fence by
// `format_sql_query`, then of one `;` at its end and the blanks before it (a
// model's usual terminator, which the check of its statement would refuse); a
// value that is not a str fails with `error` as cause.
inline nb::object corrected_sql(nb::handle extracted, nb::handle error, nb::handle format_sql_query) {
    if (!PyUnicode_Check(extracted.ptr()))
        vx::raise_from(vx::Coded::Value, vx::message(texts::kNotAString, extracted), error);
    nb::object sql = vx::call1(format_sql_query, extracted);
    nb::str terminator(";");
    if (!PyUnicode_Check(sql.ptr()) || !vx::truthy(vx::Call().arg(terminator).method(sql, "endswith"))) return sql;
    return vx::Call().method(vx::Call().arg(terminator).method(sql, "removesuffix"), "rstrip");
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
            "(anything else raises RetrievalValueError) and loses a surrounding Markdown SQL code fence, the "
            "whitespace around it and one ';' at its end. After the preprocessing the statement runs as it is, "
            "never rewritten, once it passes a check: a ';', '--', '/*', '*/' or '#' anywhere in it, quoted text "
            "included, or other than one statement where the SQL parser reads it, fails that attempt with "
            "RetrievalValueError whose message tells the model what to change, as a failed execution does. Defaults "
            "to None: the output itself, refused with RetrievalValueError unless it is a str.");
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
