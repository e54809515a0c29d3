// The deprecated basic SQL retriever: runs SQL on the legacy SQL store and lets
// a language model correct it, up to max_retries times.
#include "vexo_retrieval/retriever/sql_statements.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::sql;

vx::Kept cls;  // BasicSQLRetriever
vx::Globals globals;

constexpr char kRetryerPrompt[] =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert SQL troubleshooter. Fix SQL queries based on provided error messages.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the query and error message to identify issues.\n"
    "2. Correct syntax, references, and logic while optimizing the query.\n"
    "3. Provide assumptions if context is missing.\n"
    "4. Ensure the corrected query resolves the error.\n"
    "\n"
    "Input:\n"
    "- Query: {query}\n"
    "- Error Message: {error_message}\n"
    "\n"
    "Output:\n"
    "- Corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], processor = a["lm_request_processor"];
    vx::setattr(self, "max_retries", a["max_retries"]);
    if (vx::compare(vx::getattr(self, "max_retries"), nb::int_(0), Py_GT) && !vx::truthy(processor))
        vx::raise(vx::Coded::Value, kMissingModel);
    vx::Call()
        .arg(a["sql_data_store"])
        .arg(processor)
        .arg(a["extract_func"])
        .arg(a["preprocess_query_func"])
        .super_method(cls, self, "__init__");
    nb::object name = vx::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), "__name__");
    vx::setattr(self, "logger", vx::get_logger(name));
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local current = a["query"];
    vx::Local max_retries = vx::getattr(self, "max_retries");
    long long attempts = attempt_count(max_retries);
    vx::Local failure;  // the latest failure: answered by a correction, kept as the final cause
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        try {
            vx::Local sql = vx::call1(vx::getattr(self, "preprocess_query_func"), current);
            // The caller's SQL runs as written; a model's as the parser renders it.
            if (attempt > 0) sql = model_statement(sql);
            vx::Local store = vx::getattr(self, "sql_data_store");
            nb::object frame = co_await vx::Call().arg(sql).method(store, "query");
            if (vx::truthy(a["return_query"])) co_return nb::make_tuple(current.handle(), frame);
            co_return frame;
        } catch (nb::python_error& e) {
            // Every ordinary error fails the attempt; cancellation and exit pass.
            if (!e.matches(PyExc_Exception)) throw;
            failure = vx::exception_value(e);
            log_failed_attempt(vx::getattr(self, "logger"), attempt, failure);
        }
        if (attempt + 1 == attempts) break;
        // A processor removed after construction: no correction can be asked.
        vx::Local processor = vx::getattr(self, "lm_request_processor");
        if (!vx::truthy(processor)) break;
        vx::Local request = correction_request(a["prompt_kwargs"], current, failure, true);
        nb::object output = co_await vx::Call().extra(request).method(processor, "process");
        nb::object extracted = vx::call1(vx::getattr(self, "extract_func"), output);
        current = corrected_sql(extracted, failure, globals["format_sql_query"]);
    }
    nb::str text = vx::message({"Failed to retrieve data after ", max_retries.object() + nb::int_(1),
                                " attempts. Check the SQL query and database connection, then retry."});
    // The last failure stays reachable as the cause.
    if (failure.is_valid()) vx::raise_from(vx::Coded::Value, text, failure);
    vx::raise(vx::Coded::Value, text);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.sql_retriever.basic_sql_retriever", false) {
    m.attr("__doc__") = "The deprecated basic SQL retriever over the legacy SQL data store.";
    vx::reexport(m, "typing", {"Any", "Callable"});
    m.attr("pd") = vx::import("pandas");
    vx::reexport(m, "vexo_core.event", {"EventEmitter"});
    vx::reexport(m, "vexo_core.utils", {"LoggerManager"});
    vx::reexport(m, "vexo_core.utils.imports", {"deprecated"});
    vx::reexport(m, "vexo_datastore.sql_data_store.sql_data_store", {"BaseSQLDataStore"});
    vx::reexport(m, "vexo_inference.request_processor", {"LMRequestProcessor"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.sql_retriever.sql_retriever", {"BaseSQLRetriever"});
    vx::reexport(m, "vexo_retrieval.utils.sql_utils", {"format_sql_query"});
    m.attr("DEFAULT_RETRYER_SYSTEM_PROMPT") = nb::str(kRetryerPrompt);
    bind_parser();
    globals.bind(m);

    vx::ClassBody body(m, "BasicSQLRetriever",
                       "Deprecated: runs SQL on the legacy SQL data store; SQL that fails is corrected by a language "
                       "model, up to max_retries times.");
    def_deprecated_init(body, globals["deprecated"],
                        {"self", vx::arg("sql_data_store").ann("BaseSQLDataStore"), lm_request_processor_param(),
                         extract_func_param(), vx::arg("max_retries", 0).ann("int"), preprocess_query_func_param(),
                         vx::returns("None")},
                        init, "Use BasicSQLRetriever from vexo_retrieval.retriever.basic_sql_retriever_v2 instead.");
    body.def("retrieve",
             {"self", vx::arg("query").ann("str"), vx::arg("event_emitter", nb::none()).ann("EventEmitter | None"),
              vx::arg("prompt_kwargs", nb::none()).ann("dict[str, Any] | None"),
              vx::arg("return_query", false).ann("bool"), vx::returns("pd.DataFrame | tuple[str, pd.DataFrame]")},
             retrieve,
             "Run the SQL text and return the store's data frame; SQL that fails is corrected by the language model, "
             "up to max_retries times. With return_query, the SQL (before preprocessing) comes with it.")
        .annotate("max_retries", "int");
    cls = vx::define_class(m, body, nb::make_tuple(globals["BaseSQLRetriever"]));
}
