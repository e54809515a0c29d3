// Turning questions into SQL with a language model: every statement is checked
// by the SQL parser and, when configured, repaired by a second model, one
// statement and one attempt at a time.
#include <climits>

#include "vexo_retrieval/query_transformer/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::query_transformer;

vx::Kept cls;  // TextToSQLQueryTransformer
vx::Globals globals;

constexpr char kSystemPrompt[] =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at converting natural language queries into optimized SQL queries based on a given database "
    "schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Analyze the input query to understand the intent.\n"
    "2. Use the schema to identify correct tables, columns, and relationships.\n"
    "3. Generate valid, optimized SQL adhering to standard syntax.\n"
    "4. Address ambiguities by noting assumptions or clarifications.\n"
    "\n"
    "Input:\n"
    "- Query: A natural language question.\n"
    "{query}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- The SQL query, formatted and efficient.\n"
    "</SYSTEM INSTRUCTION>";

constexpr char kRetrySystemPrompt[] =
    "<SYSTEM INSTRUCTION>\n"
    "You are an expert at debugging and fixing SQL queries based on error messages and database schema.\n"
    "\n"
    "Guidelines:\n"
    "1. Carefully analyze the SQL error message to understand the specific issue.\n"
    "2. Examine the failed SQL query and identify syntax errors, incorrect table/column references, or logical "
    "problems.\n"
    "3. Use the schema to verify correct table names, column names, and relationships.\n"
    "4. Generate a corrected SQL query that resolves the specific error while maintaining the original query intent.\n"
    "5. Ensure the fixed query adheres to standard SQL syntax and is optimized.\n"
    "6. Do not output anything other than the corrected SQL query.\n"
    "\n"
    "Input:\n"
    "- Original Query: The natural language question that was being converted to SQL.\n"
    "{query}\n"
    "- Failed SQL: The SQL query that produced an error.\n"
    "{failed_query}\n"
    "- Error Message: The specific error returned by the database.\n"
    "{error_message}\n"
    "- Schema: Tables, columns, and relationships.\n"
    "{schema}\n"
    "\n"
    "Output:\n"
    "- A corrected SQL query.\n"
    "</SYSTEM INSTRUCTION>";

// LMComponentSlot(prompt_vars={...}, default_system_template=<module constant>).
nb::object make_slot(std::initializer_list<const char*> variables, vx::Name template_name) {
    nb::set names;
    for (const char* name : variables) names.add(nb::str(name));
    return vx::Call()
        .kw("prompt_vars", names)
        .kw("default_system_template", globals[template_name])(globals["LMComponentSlot"]);
}

nb::object or_new_list(nb::handle value) { return vx::truthy(value) ? nb::borrow(value) : nb::list(); }

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    nb::handle processor = a["lm_request_processor"], invoker = a["lm_invoker"], fallbacks = a["fallback_lms"];
    nb::handle retry_processor = a["retry_lm_request_processor"], retry_invoker = a["retry_lm_invoker"],
               retry_fallbacks = a["retry_fallback_lms"], retry_params = a["retry_params"];
    vx::setattr(self, "max_retries", a["max_retries"]);

    bool legacy = vx::truthy(processor) || vx::truthy(retry_processor);
    if (legacy && (vx::truthy(invoker) || vx::truthy(retry_invoker) || vx::truthy(fallbacks) || vx::truthy(retry_fallbacks)))
        vx::raise(vx::Coded::Value,
                  "The lm_request_processor path and the lm_invoker path cannot be combined. Use only one of them and "
                  "retry.");
    nb::object max_retries = vx::getattr(self, "max_retries");
    nb::int_ zero(0);
    if (vx::compare(max_retries, zero, Py_GT) && !(vx::truthy(retry_processor) || vx::truthy(retry_invoker)))
        vx::raise(vx::Coded::Value,
                  "retry_lm_request_processor or retry_lm_invoker must be provided when max_retries is greater than 0. "
                  "Provide a retry language model and retry.");
    // Settings that could only fail later, on every call: refused here.
    if (vx::compare(max_retries, zero, Py_LT))
        vx::raise(vx::Coded::Value,
                  vx::message({"max_retries must not be negative, got ", max_retries, ". Pass 0 or more and retry."}));
    if (vx::truthy(retry_params) && vx::contains(retry_params, nb::str("slot")))
        vx::raise(vx::Coded::Value,
                  "retry_params cannot forward a field named slot, which selects the repair model. Rename the field "
                  "and retry.");

    std::vector<nb::object> main = resolve_models(self, processor, invoker, fallbacks);
    nb::object lm_component_init = vx::getattr(globals["LMComponent"], "__init__");
    if (vx::truthy(retry_processor) || vx::truthy(retry_invoker) || vx::truthy(retry_fallbacks)) {
        std::vector<nb::object> repair = resolve_models(self, retry_processor, retry_invoker, retry_fallbacks);
        nb::dict slots, invokers, fallback_lists;
        slots["default"] = make_slot({"schema", "query"}, "DEFAULT_SYSTEM_PROMPT");
        slots["retry"] = make_slot({"schema", "query", "failed_query", "error_message"}, "DEFAULT_RETRY_SYSTEM_PROMPT");
        vx::setattr(self, "lm_slots", slots);
        invokers["default"] = main[0];
        invokers["retry"] = repair[0];
        fallback_lists["default"] = or_new_list(main[1]);
        fallback_lists["retry"] = or_new_list(repair[1]);
        vx::Call().arg(self).kw("lm_invoker", invokers).kw("fallback_lms", fallback_lists)(lm_component_init);
    } else {
        vx::setattr(self, "lm_slots", nb::none());
        vx::Call().arg(self).kw("lm_invoker", main[0]).kw("fallback_lms", main[1])(lm_component_init);
    }
    vx::Call().arg(self).kw("extract_func", a["extract_func"]).kw("on_error", a["on_error"])(
        vx::getattr(globals["BaseQueryTransformer"], "__init__"));

    nb::handle retry_extract = a["retry_extract_func"];
    vx::setattr(self, "dialect", a["dialect"]);
    vx::setattr(self, "retry_extract_func",
                vx::truthy(retry_extract) ? nb::borrow(retry_extract) : vx::getattr(self, "_default_extract_func"));
    vx::setattr(self, "retry_params", or_new_list(retry_params));
    return nb::none();
}

vx::Coro base_transform(nb::object self, nb::object query) {
    co_return co_await vx::Call().arg(query).super_method(cls, self, "transform");
}

vx::Coro transform(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    // The generating step, under the policy; it reports which input each
    // result came from, so that a repair gets its own question's fields even
    // when an input yielded nothing.
    // What the frame keeps across its awaits is held where the collector sees it.
    nb::list fresh;
    fresh.append(self);
    fresh.append(query);
    fresh.append(nb::none());
    vx::Local record = std::move(fresh);
    vx::Local token = vx::Call().arg(record).method(result_sources(), "set");
    nb::object results = co_await vx::finally(base_transform(nb::borrow(self), nb::borrow(query)),
                                              [&] { vx::Call().arg(token).method(result_sources(), "reset"); });

    vx::Local candidates = vx::to_list(results);
    vx::Local sources = vx::getitem(record, nb::int_(2));
    bool is_list = PyList_Check(query.ptr());
    bool by_source = is_list && PyList_CheckExact(sources.ptr()) && vx::len(sources) == vx::len(candidates);
    vx::Local validated = nb::list();
    for (Py_ssize_t i = 0; i < vx::len(candidates); ++i) {
        vx::Local input = nb::borrow(query);
        if (is_list) input = vx::getitem(query, by_source ? vx::getitem(sources, nb::int_(i)) : nb::object(nb::int_(i)));
        vx::Local candidate = vx::getitem(candidates, nb::int_(i));
        nb::object checked = co_await vx::Call().arg(candidate).arg(input).method(self, "_validate_with_retry");
        nb::borrow<nb::list>(validated.handle()).append(checked);
    }
    if (!vx::truthy(a["return_str"])) co_return validated.object();
    co_return vx::len(validated) ? vx::getitem(validated, nb::int_(0)) : nb::none();
}

// The fields of the input that go to the repair model: those named in
// retry_params, in the input's order.
nb::dict repair_payload(nb::handle self, nb::handle input, nb::handle formatted, nb::handle error) {
    nb::dict payload;
    payload["failed_query"] = formatted;
    payload["error_message"] = nb::str(error);
    nb::object retry_params = vx::getattr(self, "retry_params");
    auto keep = [&](nb::handle key, nb::handle value) {
        if (vx::contains(retry_params, key)) payload[key] = value;
    };
    if (PyDict_Check(input.ptr())) {
        vx::for_each(vx::Call().method(input, "items"), [&](nb::handle item) {
            std::vector<nb::object> pair = vx::unpack(item, 2);
            keep(pair[0], pair[1]);
        });
    } else {
        keep(nb::str("query"), input);
    }
    return payload;
}

// The index of the last attempt: max_retries, read as the host's range()
// would read it (a huge count saturates; a negative one makes no attempt).
long long last_attempt(nb::handle max_retries) {
    nb::int_ count = vx::index(max_retries);
    if (std::optional<long long> n = vx::small_int(count)) return *n == LLONG_MAX ? LLONG_MAX - 1 : *n;
    return vx::compare(count, nb::int_(0), Py_GT) ? LLONG_MAX - 1 : -1;
}

vx::Coro validate_with_retry(vx::Args a) {
    nb::handle self = a["self"], input = a["query"];
    vx::Local current = nb::borrow(a["sql_query"]);
    vx::Local last_error;
    long long last = last_attempt(vx::getattr(self, "max_retries"));
    for (long long attempt = 0; attempt <= last; ++attempt) {
        vx::Local formatted = vx::call1(globals["format_sql_query"], current);
        vx::Outcome checked =
            vx::attempt([&] { vx::Call().arg(formatted).arg(vx::getattr(self, "dialect"))(globals["validate_query"]); });
        if (checked) co_return formatted.object();
        if (!checked.matches(PyExc_Exception)) checked.rethrow();
        last_error = nb::borrow(checked.error());
        vx::log(vx::getattr(self, "_logger"), vx::Level::Debug,
                vx::message({"Query validation failed on attempt ", nb::int_(attempt + 1), ": ", last_error.handle()}));
        if (attempt == last) break;

        vx::Local payload = repair_payload(self, input, formatted, last_error);
        nb::object output = co_await vx::Call().kw("slot", nb::str("retry")).extra(payload).method(self, "_invoke_lm");
        nb::object normalized = vx::call1(vx::getattr(globals["BaseQueryTransformer"], "_normalize_lm_output"), output);
        nb::object extracted = vx::Call().arg(normalized).method(self, "retry_extract_func");
        if (!PyUnicode_Check(extracted.ptr()))
            vx::raise_from(vx::Coded::Value,
                           vx::message({"The extracted SQL is not a string: ", extracted,
                                        ". Update the extractor to return a string and retry."}),
                           last_error);
        current = std::move(extracted);
    }
    nb::str exhausted = vx::message({"Failed to generate a valid query after ", vx::getattr(self, "max_retries"),
                                     " retries. Check the language model and the schema, then retry."});
    if (last_error.is_valid()) vx::raise_from(vx::Coded::Value, exhausted, last_error);
    vx::raise(vx::Coded::Value, exhausted);
}

}  // namespace

VX_MODULE("vexo_retrieval.query_transformer.text_to_sql_query_transformer", false) {
    m.attr("__doc__") = "A query transformer that turns questions into syntax-checked SQL with a language model.";
    vx::reexport(m, "typing", {"Callable"});
    vx::reexport(m, "vexo_core.schema", {"main"});
    vx::reexport(m, "vexo_inference.component", {"LMComponent", "LMComponentSlot"});
    vx::reexport(m, "vexo_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    vx::reexport(m, "vexo_inference.request_processor", {"LMRequestProcessor"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.query_transformer", {"OneToOneQueryTransformer"});
    vx::reexport(m, "vexo_retrieval.query_transformer.query_transformer",
                 {"BaseQueryTransformer", "ErrorHandling", "Queries"});
    vx::reexport(m, "vexo_retrieval.utils.sql_utils", {"format_sql_query", "validate_query"});
    m.attr("DEFAULT_SYSTEM_PROMPT") = nb::str(kSystemPrompt);
    m.attr("DEFAULT_RETRY_SYSTEM_PROMPT") = nb::str(kRetrySystemPrompt);
    globals.bind(m);

    constexpr const char* kExtract = "Callable[[Queries | dict[str, Queries]], Queries] | None";
    vx::ClassBody body(m, "TextToSQLQueryTransformer",
                       "Turns each question into one SQL statement with a language model, then checks every statement "
                       "and has a repair model fix one that fails, a bounded number of times.");
    body.def("__init__",
             {"self", vx::arg("lm_request_processor", nb::none()).ann("LMRequestProcessor | None"),
              vx::arg("extract_func", nb::none()).ann(kExtract), vx::arg("dialect", "postgres").ann("str"),
              vx::arg("retry_lm_request_processor", nb::none()).ann("LMRequestProcessor | None"),
              vx::arg("retry_extract_func", nb::none()).ann(kExtract), vx::arg("max_retries", 0).ann("int"),
              vx::arg("retry_params", nb::none()).ann("list[str] | None"),
              vx::arg("on_error", vx::getattr(m.attr("ErrorHandling"), "RAISE")).ann("ErrorHandling"),
              vx::kwonly("lm_invoker", nb::none()).ann("BaseLMInvoker | None"),
              vx::kwonly("fallback_lms", nb::none()).ann("list[BaseLMInvoker] | None"),
              vx::kwonly("retry_lm_invoker", nb::none()).ann("BaseLMInvoker | None"),
              vx::kwonly("retry_fallback_lms", nb::none()).ann("list[BaseLMInvoker] | None"), vx::returns("None")},
             init)
        .def("transform",
             {"self", vx::arg("query").ann("Queries | dict[str, Queries]"), vx::kwonly("return_str", false).ann("bool"),
              vx::returns("list[str] | str | None")},
             transform,
             "SQL for each question, checked (and repaired when configured) one statement after another; with "
             "`return_str` the first statement, or None.")
        .decorate("transform", m.attr("main"))
        .def("_validate_with_retry",
             {"self", vx::arg("sql_query").ann("str"), vx::arg("query").ann("str | dict[str, Queries]"),
              vx::returns("str")},
             validate_with_retry, "The formatted statement once it parses, repairing it up to `max_retries` times.");
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("OneToOneQueryTransformer")));
}
