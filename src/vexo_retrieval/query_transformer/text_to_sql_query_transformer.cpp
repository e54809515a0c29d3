// Turning questions into SQL with a language model: every statement is checked
// by the SQL parser and, when configured, repaired by a second model, one
// statement and one attempt at a time.
#include <climits>

#include "vexo_retrieval/query_transformer/common.hpp"
#include "vexo_retrieval/utils/sql_parser.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::query_transformer;

vx::Kept sql_parse;  // sqlglot.parse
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
    nb::set names = vx::new_set();
    for (const char* name : variables) names.add(nb::str(name));
    return vx::Call()
        .kw("prompt_vars", names)
        .kw("default_system_template", globals[template_name])(globals["LMComponentSlot"]);
}

nb::object or_new_list(nb::handle value) { return vx::truthy(value) ? nb::borrow(value) : vx::new_list(); }

// The refusals made before any model is resolved: mixed model paths, repairs
// without a repair model, and settings that could only fail later, on every
// call.
void check_settings(vx::Args& a) {
    nb::handle processor = a["lm_request_processor"], retry_processor = a["retry_lm_request_processor"];
    bool legacy = vx::truthy(processor) || vx::truthy(retry_processor);
    if (legacy && (vx::truthy(a["lm_invoker"]) || vx::truthy(a["retry_lm_invoker"]) || vx::truthy(a["fallback_lms"]) ||
                   vx::truthy(a["retry_fallback_lms"])))
        vx::raise(vx::Coded::Value, vx::message(texts::kModelPathsMixed));
    nb::object max_retries = vx::getattr(a["self"], "max_retries");
    nb::int_ zero(0);
    if (vx::compare(max_retries, zero, Py_GT) && !(vx::truthy(retry_processor) || vx::truthy(a["retry_lm_invoker"])))
        vx::raise(vx::Coded::Value, vx::message(texts::kRepairModelNeeded));
    if (vx::compare(max_retries, zero, Py_LT))
        vx::raise(vx::Coded::Value, vx::message(texts::kNegativeRetries, max_retries));
    nb::handle retry_params = a["retry_params"];
    if (vx::truthy(retry_params) && vx::contains(retry_params, nb::str("slot")))
        vx::raise(vx::Coded::Value, vx::message(texts::kSlotForwarded));
}

// The model component: the main model alone, or with any repair argument the
// two slots "default" and "retry", each with its invoker and fallbacks.
void init_models(vx::Args& a) {
    nb::handle self = a["self"], retry_processor = a["retry_lm_request_processor"],
               retry_invoker = a["retry_lm_invoker"], retry_fallbacks = a["retry_fallback_lms"];
    std::vector<nb::object> main = resolve_models(self, a["lm_request_processor"], a["lm_invoker"], a["fallback_lms"]);
    // Two bases, each initialised by name with its own arguments (here and in
    // init): super() would start at the query-transformer base.
    nb::object lm_component_init = vx::getattr(globals["LMComponent"], "__init__");
    if (!(vx::truthy(retry_processor) || vx::truthy(retry_invoker) || vx::truthy(retry_fallbacks))) {
        vx::setattr(self, "lm_slots", nb::none());
        vx::Call().arg(self).kw("lm_invoker", main[0]).kw("fallback_lms", main[1])(lm_component_init);
        return;
    }
    std::vector<nb::object> repair = resolve_models(self, retry_processor, retry_invoker, retry_fallbacks);
    nb::dict slots = vx::new_dict(), invokers = vx::new_dict(), fallback_lists = vx::new_dict();
    slots["default"] = make_slot({"schema", "query"}, "DEFAULT_SYSTEM_PROMPT");
    slots["retry"] = make_slot({"schema", "query", "failed_query", "error_message"}, "DEFAULT_RETRY_SYSTEM_PROMPT");
    vx::setattr(self, "lm_slots", slots);
    invokers["default"] = main[0];
    invokers["retry"] = repair[0];
    fallback_lists["default"] = or_new_list(main[1]);
    fallback_lists["retry"] = or_new_list(repair[1]);
    vx::Call().arg(self).kw("lm_invoker", invokers).kw("fallback_lms", fallback_lists)(lm_component_init);
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::setattr(self, "max_retries", a["max_retries"]);
    check_settings(a);
    init_models(a);
    // The second of the two bases, by name (see init_models).
    vx::Call()
        .arg(self)
        .kw("extract_func", a["extract_func"])
        .kw("on_error", a["on_error"])(vx::getattr(globals["BaseQueryTransformer"], "__init__"));

    nb::handle retry_extract = a["retry_extract_func"];
    vx::setattr(self, "dialect", a["dialect"]);
    vx::setattr(self, "retry_extract_func",
                vx::truthy(retry_extract) ? nb::borrow(retry_extract) : vx::getattr(self, "_default_extract_func"));
    vx::setattr(self, "retry_params", or_new_list(a["retry_params"]));
    return nb::none();
}

// The generating step as the base's transform runs it (the query's checks,
// then the step under the error policy), as (results, sources): the one-to-one
// step reports the input each result came from; the results of a subclass's
// own `_transform`, or of the policy, have no sources (None) and are paired
// with the inputs by position.
vx::Coro generate(nb::object self, nb::object query) {
    check_query(query);
    if (!vx::Hook(self, "_transform", g_one_to_one_transform).own()) {
        vx::Outcome hook = co_await vx::attempt(call_hook(self, query, "_transform"));
        co_return nb::make_tuple(under_policy(self, query, hook), nb::none());
    }
    vx::Outcome sourced = co_await vx::attempt(call_hook(self, query, "_transform_with_sources"));
    if (sourced) co_return sourced.value();
    co_return nb::make_tuple(under_policy(self, query, sourced), nb::none());
}

// The input result i belongs to: in a list query the element at its source
// position (at its own position without sources), else the query itself.
nb::object input_of(nb::handle query, nb::handle sources, Py_ssize_t i) {
    if (!PyList_Check(query.ptr())) return nb::borrow(query);
    nb::object position = nb::int_(i);
    if (!sources.is_none()) position = vx::getitem(sources, position);
    return vx::getitem(query, position);
}

// Every result of the generating step checked (and repaired) with its own
// input, one after another.
vx::Coro validate_all(nb::object self, nb::object query, nb::object generated) {
    vx::Local candidates, sources;
    {
        std::vector<nb::object> parts = vx::unpack(generated, 2);  // not held across the awaits below
        candidates = vx::to_list(parts[0]);
        sources = std::move(parts[1]);
    }
    vx::Local validated = vx::new_list();
    for (Py_ssize_t i = 0; i < vx::len(candidates); ++i) {
        vx::Local input = input_of(query, sources, i);
        vx::Local candidate = vx::getitem(candidates, nb::int_(i));
        nb::object checked = co_await vx::Call().arg(candidate).arg(input).method(self, "_validate_with_retry");
        nb::borrow<nb::list>(validated.handle()).append(checked);
    }
    co_return validated.object();
}

vx::Coro transform(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    vx::Local generated = co_await generate(nb::borrow(self), nb::borrow(query));
    vx::Local validated = co_await validate_all(nb::borrow(self), nb::borrow(query), generated.object());
    if (!vx::truthy(a["return_str"])) co_return validated.object();
    co_return vx::len(validated) ? vx::getitem(validated, nb::int_(0)) : nb::none();
}

// The fields of the input that go to the repair model: those named in
// retry_params, in the input's order.
nb::dict repair_payload(nb::handle self, nb::handle input, nb::handle formatted, nb::handle error) {
    nb::dict payload = vx::new_dict();
    payload["failed_query"] = formatted;
    payload["error_message"] = nb::str(error);
    nb::object retry_params = vx::getattr(self, "retry_params");
    auto keep = [&](nb::handle key, nb::handle value) {
        if (vx::contains(retry_params, key)) payload[key] = value;
    };
    if (PyDict_Check(input.ptr())) {
        vx::for_each_item(input, keep);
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

// The repair model's answer for a statement that failed its check: the next
// SQL text, which must extract to a string (else an error caused by the
// check's error).
vx::Coro repaired(nb::object self, nb::object input, nb::object formatted, nb::object error) {
    vx::Local payload = repair_payload(self, input, formatted, error);
    nb::object output = co_await vx::Call().kw("slot", nb::str("retry")).extra(payload).method(self, "_invoke_lm");
    nb::object normalized = vx::call1(vx::getattr(globals["BaseQueryTransformer"], "_normalize_lm_output"), output);
    nb::object extracted = vx::Call().arg(normalized).method(self, "retry_extract_func");
    if (!PyUnicode_Check(extracted.ptr()))
        vx::raise_from(vx::Coded::Value, vx::message(texts::kRepairNotAString, extracted), error);
    co_return extracted;
}

// The syntax check reads only the first statement of a text (parse_one
// ignores the rest), so a text holding more, "SELECT ...; DROP TABLE t", fails
// here as a syntax error does: one statement per question, and no second one
// for a multi-statement driver to run.
void require_one_statement(nb::handle sql, nb::handle dialect) {
    std::size_t statements =
        vexo_retrieval::sql::statements_of(vx::Call().arg(sql).kw("read", dialect)(sql_parse)).size();
    if (statements != 1) vx::raise(vx::Coded::Value, vx::message(texts::kNotOneStatement, sql, nb::int_(statements)));
}

vx::Coro validate_with_retry(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local current = nb::borrow(a["sql_query"]);
    vx::Local last_error;
    long long last = last_attempt(vx::getattr(self, "max_retries"));
    for (long long attempt = 0; attempt <= last; ++attempt) {
        vx::Local formatted = vx::call1(globals["format_sql_query"], current);
        vx::Outcome checked = vx::attempt([&] {
            nb::object dialect = vx::getattr(self, "dialect");
            vx::Call().arg(formatted).arg(dialect)(globals["validate_query"]);
            require_one_statement(formatted, dialect);
        });
        if (checked) co_return formatted.object();
        if (!checked.matches(PyExc_Exception)) checked.rethrow();
        vexo_retrieval::sql::log_failed_attempt(self, "_logger", checked, texts::kValidationFailed, attempt + 1);
        last_error = nb::borrow(checked.error());
        if (attempt == last) break;
        current = co_await repaired(nb::borrow(self), nb::borrow(a["query"]), formatted.object(), last_error.object());
    }
    nb::str exhausted = vx::message(texts::kRetriesExhausted, vx::getattr(self, "max_retries"));
    if (last_error.is_valid()) vx::raise_from(vx::Coded::Value, exhausted, last_error);
    vx::raise(vx::Coded::Value, exhausted);
}

}  // namespace

VX_MODULE("vexo_retrieval.query_transformer.text_to_sql_query_transformer") {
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

    vx::ClassBody body(m, "TextToSQLQueryTransformer",
                       "Turns each question into one SQL statement with a language model, then checks every statement "
                       "and has a repair model fix one that fails, a bounded number of times.");
    body.annotate("dialect", "str")
        .annotate("max_retries", "int")
        .annotate("retry_params", "list[str]")
        .annotate("retry_extract_func", "Callable[[Queries | dict[str, Queries]], Queries]");
    body.def("__init__",
             {"self", lm_request_processor_param(), extract_func_param(),
              vx::arg("dialect", "postgres")
                  .ann("str")
                  .doc("The SQL dialect the syntax check parses with, read at every check. Defaults to \"postgres\"; "
                       "a name the parser does not know fails every check."),
              vx::arg("retry_lm_request_processor", nb::none())
                  .ann("LMRequestProcessor | None")
                  .doc("Deprecated (logs a warning): a request processor that supplies the repair model. Cannot be "
                       "combined with any invoker argument. Defaults to None."),
              vx::arg("retry_extract_func", nb::none())
                  .ann("Callable[[Queries | dict[str, Queries]], Queries] | None")
                  .doc("Turns the repair model's normalised output into the next SQL text; anything but a string "
                       "raises RetrievalValueError. Defaults to None: `_default_extract_func`."),
              vx::arg("max_retries", 0)
                  .ann("int")
                  .doc("Repairs allowed per statement after its first failed check: at most max_retries + 1 checks. "
                       "Defaults to 0: one check, no repair. Above 0 needs `retry_lm_request_processor` or "
                       "`retry_lm_invoker`; a negative value raises RetrievalValueError."),
              vx::arg("retry_params", nb::none())
                  .ann("list[str] | None")
                  .doc("The question's fields forwarded to the repair model (a string question is the field "
                       "`query`); a forwarded `failed_query` or `error_message` replaces the generated one. The "
                       "name `slot` raises RetrievalValueError. Defaults to None: none forwarded."),
              on_error_param(vx::getattr(m.attr("ErrorHandling"), "RAISE"),
                             "What transform does when the SQL-generating step fails with an Exception: "
                             "ErrorHandling.RAISE raises it again, KEEP checks the questions themselves as SQL, EMPTY "
                             "gives no statement; the plain strings work the same. Defaults to RAISE. Errors of the "
                             "checks and repairs always reach the caller."),
              lm_invoker_param(), fallback_lms_param(),
              vx::kwonly("retry_lm_invoker", nb::none())
                  .ann("BaseLMInvoker | None")
                  .doc("The repair model, asked with the failed SQL, the check's error message and the forwarded "
                       "fields. Defaults to None: no repair."),
              vx::kwonly("retry_fallback_lms", nb::none())
                  .ann("list[BaseLMInvoker] | None")
                  .doc("Invokers tried in order when the repair model fails; they need `retry_lm_invoker` itself, "
                       "else RetrievalValueError. Defaults to None."),
              vx::returns("None")},
             init,
             "Check the settings, then set up the SQL-generating model and, with any repair argument, the repair "
             "model beside it.")
        .def("transform",
             {"self", query_param(),
              vx::kwonly("return_str", false)
                  .ann("bool")
                  .doc("Return the first statement instead of the list, or None when there is none. Defaults to "
                       "False."),
              vx::returns("list[str] | str | None")
                  .doc("The checked (and repaired) statements, one per SQL text of the generating step, in its "
                       "order; with `return_str` the first of them, or None.")},
             transform,
             "SQL for each question, checked (and repaired when configured) one statement after another; with "
             "`return_str` the first statement, or None.\n\n"
             "`on_error` covers the SQL-generating step only (with KEEP the questions themselves are then checked "
             "as SQL): a statement still failing its check after max_retries repairs raises RetrievalValueError, "
             "and a failing repair request raises its error, whatever `on_error` says.")
        .decorate("transform", m.attr("main"))
        .def("_validate_with_retry",
             {"self", vx::arg("sql_query").ann("str").doc("One SQL text of the generating step."),
              vx::arg("query")
                  .ann("str | dict[str, Queries]")
                  .doc("The question it belongs to; its fields named in `retry_params` go to the repair model."),
              vx::returns("str").doc("The formatted statement that passed the check.")},
             validate_with_retry,
             "The formatted statement once it parses in `dialect` as exactly one statement, repairing it up to "
             "`max_retries` times; the text is the model's own, never rewritten.");
    sql_parse = vx::import_from("sqlglot", "parse");
    vexo_retrieval::sql::bind_parser();
    vx::define_class(m, body, nb::make_tuple(m.attr("OneToOneQueryTransformer")));
}
