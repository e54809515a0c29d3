// Runs one SQL statement on a data store; when it fails, a language model may
// correct it, up to max_retries times, each correction checked before it runs
// as the model wrote it.
#include "vexo_retrieval/retriever/sql_statements.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::sql;

vx::Kept cls;  // BasicSQLRetriever
vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], max_retries = a["max_retries"], processor = a["lm_request_processor"];
    vx::setattr(self, "max_retries", max_retries);
    require_model_for_retries(max_retries, processor);
    vx::Call()
        .arg(a["data_store"])
        .arg(processor)
        .arg(a["extract_func"])
        .arg(a["preprocess_query_func"])
        .super_method(cls, self, "__init__");
    return nb::none();
}

// RetrievalValueError naming the attempts made of `max_retries` + 1.
[[noreturn]] void raise_exhausted(nb::handle max_retries, nb::handle cause) {
    nb::str text = vx::message(texts::kRetriesExhausted, max_retries + nb::int_(1), max_retries);
    if (cause.is_valid()) vx::raise_from(vx::Coded::Value, text, cause);
    vx::raise(vx::Coded::Value, text);
}

// The failure of attempt `attempt`, for the next correction to answer. Value
// and runtime errors are what a failing statement raises: logged, and raised
// as they are without a model, or as the exhausted attempts after the last
// one. Any other error (a type error, cancellation) ends the retrieval as it is.
nb::object failure_to_correct(nb::handle self, const vx::Outcome& ran, long long attempt) {
    if (!ran.matches(PyExc_ValueError) && !ran.matches(PyExc_RuntimeError)) ran.rethrow();
    log_failed_attempt(self, "_logger", ran, texts::kFailedAttempt, attempt);
    nb::handle error = ran.error();
    if (vx::getattr(self, "lm_request_processor").is_none()) ran.rethrow();
    nb::object max_retries = vx::getattr(self, "max_retries");
    if (vx::compare(nb::int_(attempt), max_retries, Py_EQ)) raise_exhausted(max_retries, error);
    return nb::borrow(error);
}

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local current = a["query"];
    long long attempts = attempt_count(vx::getattr(self, "max_retries"));
    vx::Local failure;  // the failure the next correction answers
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        vx::Local sql;
        vx::Outcome ran = vx::attempt([&] {
            sql = statement_to_run(self, current, attempt);
            return vx::Call()
                .arg(sql)
                .kw("params", a["params"])
                .kw("max_rows", a["max_rows"])
                .method(vx::getattr(self, "data_store"), "query");
        });
        if (ran) ran = co_await vx::attempt(ran.value());
        if (ran) {
            if (vx::truthy(a["return_query"])) co_return nb::make_tuple(sql.handle(), ran.value());
            co_return ran.value();
        }
        failure = failure_to_correct(self, ran, attempt);
        current = co_await vx::Call()
                      .arg(current)
                      .arg(failure)
                      .arg(a["prompt_kwargs"])
                      .method(self, "_correct_query_with_lm");
    }
    // No attempt ran (a negative max_retries), or max_retries changed meanwhile.
    raise_exhausted(vx::getattr(self, "max_retries"), failure);
    co_return nb::none();
}

vx::Coro correct_query_with_lm(vx::Args a) {
    nb::handle self = a["self"], error = a["error"];
    vx::Local request = correction_request(a["prompt_kwargs"], a["current_query"], error, SharedKey::CorrectionWins);
    vx::Local processor = vx::getattr(self, "lm_request_processor");
    nb::object output = co_await vx::Call().extra(request).method(processor, "process");
    nb::object extracted = vx::call1(vx::getattr(self, "extract_func"), output);
    co_return corrected_sql(extracted, error, globals["format_sql_query"]);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.basic_sql_retriever_v2") {
    m.attr("__doc__") =
        "The basic SQL retriever: SQL with bind parameters and a row limit, corrected by a language model "
        "when it fails.";
    vx::reexport(m, "typing", {"Any", "Callable"});
    m.attr("pd") = vx::import("pandas");
    vx::reexport(m, "vexo_datastore.data_store.base", {"BaseDataStore"});
    vx::reexport(m, "vexo_inference.request_processor", {"LMRequestProcessor"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.sql_retriever_v2", {"BaseSQLRetriever"});
    vx::reexport(m, "vexo_retrieval.utils.sql_utils", {"format_sql_query"});
    bind_parser();
    globals.bind(m);

    vx::ClassBody body(m, "BasicSQLRetriever",
                       "Runs one SQL statement on a data store with bind parameters and a row limit; a statement that "
                       "fails with a value or runtime error is corrected by a language model, up to max_retries "
                       "times. Without a model that error is raised as it is; once the attempts are spent, "
                       "RetrievalValueError is raised with it as the cause.");
    body.def("__init__",
             {"self", current_store_param(), lm_request_processor_param(), extract_func_param(), max_retries_param(),
              preprocess_query_func_param(), vx::returns("None")},
             init, "Hold the store and the correction collaborators; the store is not called.")
        .def("_retrieve_single",
             {"self", vx::arg("query", nb::none()).ann("str | None").doc("The statement to run."),
              vx::arg("params", nb::none())
                  .ann("dict[str, Any] | None")
                  .doc("The bind parameters, by placeholder name, handed to the store with every execution, "
                       "corrected statements included: values from users belong here, never in the SQL text. "
                       "Defaults to None."),
              vx::arg("max_rows", nb::none())
                  .ann("int | None")
                  .doc("The row limit, handed to the store unchanged. Defaults to None: the store's own."),
              vx::arg("prompt_kwargs", nb::none())
                  .ann("dict[str, Any] | None")
                  .doc("Extra prompt variables of a correction request; \"query\" (the failed statement before "
                       "preprocessing) and \"error_message\" (the error's text) replace keys of the same name. "
                       "The dict itself is not changed. Defaults to None: those two only."),
              vx::arg("return_query", false)
                  .ann("bool")
                  .doc("When true, the result is the pair (the statement as executed, after preprocessing; its "
                       "DataFrame). Defaults to False."),
              vx::kwargs("kwargs").ann("Any").doc("Accepted and ignored."),
              vx::returns("pd.DataFrame | tuple[str, pd.DataFrame]")},
             retrieve_single,
             "Run one statement with params and max_rows; correct a failing one with the language model, up to "
             "max_retries times.")
        .def("_correct_query_with_lm",
             {"self", vx::arg("current_query").ann("str"), vx::arg("error").ann("Exception"),
              vx::arg("prompt_kwargs").ann("dict[str, Any] | None"), vx::returns("str")},
             correct_query_with_lm, "Ask the language model for a corrected statement.")
        .annotate("max_retries", "int");
    cls = vx::define_class(m, body, nb::make_tuple(globals["BaseSQLRetriever"]));
}
