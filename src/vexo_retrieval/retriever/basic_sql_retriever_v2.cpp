// Runs one SQL statement on a data store; when it fails, a language model may
// correct it, up to max_retries times, each correction checked and rendered by
// the SQL parser before it runs.
#include "vexo_retrieval/retriever/sql_statements.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::sql;

vx::Kept cls;  // BasicSQLRetriever
vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], max_retries = a["max_retries"], processor = a["lm_request_processor"];
    vx::setattr(self, "max_retries", max_retries);
    if (vx::compare(max_retries, nb::int_(0), Py_GT) && !vx::truthy(processor)) vx::raise(vx::Coded::Value, kMissingModel);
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
    nb::object attempts = max_retries + nb::int_(1);
    nb::str text = vx::message({"Failed to retrieve data after ", attempts, " attempts (", max_retries,
                                " retries). Check the SQL query and database connection, then retry."});
    if (cause.is_valid()) vx::raise_from(vx::Coded::Value, text, cause);
    vx::raise(vx::Coded::Value, text);
}

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local current = a["query"];
    long long attempts = attempt_count(vx::getattr(self, "max_retries"));
    vx::Local failure;  // the failure the next correction answers
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        try {
            vx::Local sql = vx::call1(vx::getattr(self, "preprocess_query_func"), current);
            // The caller's statement runs as written; a model's as the parser renders it.
            if (attempt > 0) sql = model_statement(sql);
            vx::Local store = vx::getattr(self, "data_store");
            nb::object frame = co_await vx::Call()
                                   .arg(sql)
                                   .kw("params", a["params"])
                                   .kw("max_rows", a["max_rows"])
                                   .method(store, "query");
            if (vx::truthy(a["return_query"])) co_return nb::make_tuple(sql.handle(), frame);
            co_return frame;
        } catch (nb::python_error& e) {
            // Value and runtime errors are what a failing statement raises; any
            // other error (a type error, cancellation) ends the retrieval as it is.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RuntimeError)) throw;
            nb::object error = vx::exception_value(e);
            log_failed_attempt(vx::getattr(self, "_logger"), attempt, error);
            if (vx::getattr(self, "lm_request_processor").is_none()) throw;
            nb::object max_retries = vx::getattr(self, "max_retries");
            if (vx::compare(nb::int_(attempt), max_retries, Py_EQ)) raise_exhausted(max_retries, error);
            failure = std::move(error);
        }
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
    vx::Local request = correction_request(a["prompt_kwargs"], a["current_query"], error, false);
    vx::Local processor = vx::getattr(self, "lm_request_processor");
    nb::object output = co_await vx::Call().extra(request).method(processor, "process");
    nb::object extracted = vx::call1(vx::getattr(self, "extract_func"), output);
    co_return corrected_sql(extracted, error, globals["format_sql_query"]);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.basic_sql_retriever_v2", false) {
    m.attr("__doc__") = "The basic SQL retriever: SQL with bind parameters and a row limit, corrected by a language model "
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
                       "fails is corrected by a language model, up to max_retries times.");
    body.def("__init__",
             {"self", vx::arg("data_store").ann("BaseDataStore"),
              lm_request_processor_param(), extract_func_param(), vx::arg("max_retries", 0).ann("int"),
              preprocess_query_func_param(), vx::returns("None")},
             init)
        .def("_retrieve_single",
             {"self", vx::arg("query", nb::none()).ann("str | None"),
              vx::arg("params", nb::none()).ann("dict[str, Any] | None"),
              vx::arg("max_rows", nb::none()).ann("int | None"),
              vx::arg("prompt_kwargs", nb::none()).ann("dict[str, Any] | None"),
              vx::arg("return_query", false).ann("bool"), vx::kwargs("kwargs").ann("Any"),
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
