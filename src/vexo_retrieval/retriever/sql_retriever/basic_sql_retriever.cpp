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
    require_model_for_retries(vx::getattr(self, "max_retries"), processor);
    vx::Call()
        .arg(a["sql_data_store"])
        .arg(processor)
        .arg(a["extract_func"])
        .arg(a["preprocess_query_func"])
        .super_method(cls, self, "__init__");
    vx::keep_class_logger(self, globals["LoggerManager"], "logger");
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local current = a["query"];
    vx::Local max_retries = vx::getattr(self, "max_retries");
    long long attempts = attempt_count(max_retries);
    vx::Local failure;  // the latest failure: answered by a correction, kept as the final cause
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        vx::Outcome ran = vx::attempt([&] {
            nb::object sql = statement_to_run(self, current, attempt);
            return vx::Call().arg(sql).method(vx::getattr(self, "sql_data_store"), "query");
        });
        if (ran) ran = co_await vx::attempt(ran.value());
        if (ran) {
            if (vx::truthy(a["return_query"])) co_return nb::make_tuple(current.handle(), ran.value());
            co_return ran.value();
        }
        // Every ordinary error fails the attempt; cancellation and exit pass.
        if (!ran.matches(PyExc_Exception)) ran.rethrow();
        log_failed_attempt(self, "logger", ran, texts::kFailedAttempt, attempt);
        failure = nb::borrow(ran.error());
        if (attempt + 1 == attempts) break;
        // A processor removed after construction: no correction can be asked.
        vx::Local processor = vx::getattr(self, "lm_request_processor");
        if (!vx::truthy(processor)) break;
        vx::Local request = correction_request(a["prompt_kwargs"], current, failure, SharedKey::CallerWins);
        nb::object output = co_await vx::Call().extra(request).method(processor, "process");
        nb::object extracted = vx::call1(vx::getattr(self, "extract_func"), output);
        current = corrected_sql(extracted, failure, globals["format_sql_query"]);
    }
    nb::str text = vx::message(texts::kAttemptsExhausted, max_retries.object() + nb::int_(1));
    // The last failure stays reachable as the cause.
    if (failure.is_valid()) vx::raise_from(vx::Coded::Value, text, failure);
    vx::raise(vx::Coded::Value, text);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.sql_retriever.basic_sql_retriever") {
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
                       "Deprecated: runs SQL on the legacy SQL data store; SQL that fails with any ordinary error is "
                       "corrected by a language model, up to max_retries times. Once the attempts are spent, "
                       "RetrievalValueError is raised.");
    def_deprecated_init(body, globals["deprecated"],
                        {"self", legacy_store_param(), lm_request_processor_param(), extract_func_param(),
                         max_retries_param(), preprocess_query_func_param(), vx::returns("None")},
                        init, "Hold the store and the correction collaborators; the store is not called.",
                        texts::kUseCurrentBasic);
    body.def("retrieve",
             legacy_retrieve_params("The SQL text to run, handed to the preprocessing and the store as it is: it is "
                                    "not checked."),
             retrieve,
             "Run the SQL text and return the store's data frame; SQL that fails is corrected by the language model, "
             "up to max_retries times. With return_query, the SQL (before preprocessing) comes with it.")
        .annotate("max_retries", "int");
    cls = vx::define_class(m, body, nb::make_tuple(globals["BaseSQLRetriever"]));
}
