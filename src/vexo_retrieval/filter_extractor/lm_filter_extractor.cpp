// Filter extraction by a language model whose answer is held to a metadata
// catalogue: the catalogue is compiled, once per extractor, into answer classes
// that admit only its field names, each field's operators and each field's
// values, used both as the model's response schema and to validate its answer.
#include <string>

#include "vexo_retrieval/filter_extractor/common.hpp"
#include "vexo_retrieval/filter_extractor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::filter_extractor::texts;

constexpr const char* kModule = "vexo_retrieval.filter_extractor.lm_filter_extractor";

vx::Kept cls;  // LMFilterExtractor: the inner builders are reached through it
vx::Globals globals;

constexpr const char* kSystemTemplate =
    "You extract structured retrieval parameters from a natural language query.\n"
    "\n"
    "Rules:\n"
    "- Use only the field names defined in the response schema. Do not invent field names.\n"
    "- Use only the operators permitted for each field (defined in the response schema).\n"
    "- If the query implies no filter condition, set query_filter to null.\n"
    "- Set query_options.limit when the user specifies a count (\"top 5\", \"show me 3 results\").\n"
    "- Set query_options.order_by / order_desc when the user specifies ordering (\"most recent first\", \"sort by "
    "date descending\").\n";

nb::handle none_type() { return nb::none().type(); }

// ---------------------------------------------------------------------------
// The answer classes

nb::object build_clause_model(vx::Args& a) {
    nb::handle idx = a["idx"], field = a["field"];
    nb::object operators = vx::getattr(field, "allowed_operators");
    nb::object collection = vx::Call()
                                .arg(globals["ARRAY_FILTER_OPERATORS"])
                                .method(vx::call1(vx::builtin("set"), operators), "intersection");
    nb::object allowed = vx::getattr(field, "allowed_values");
    nb::object element = allowed.is_none() ? vx::getattr(field, "python_type") : vx::literal(allowed);
    nb::object value = vx::truthy(collection) ? vx::union_of({element, vx::list_of(element)}) : element;

    vx::ModelBody body(kModule, "_Clause_" + vx::utf8(nb::str(idx)));
    body.base(globals["FilterClause"])
        .fields({
            vx::Field("key", vx::literal(nb::make_tuple(vx::getattr(field, "name")))),
            vx::Field("operator", vx::literal(operators)),
            vx::Field("value", value),
        });
    return vx::make_model(body);
}

nb::object build_constrained_query_filter(vx::Args& a) {
    nb::handle clause_models = a["clause_models"];
    if (vx::len(clause_models) == 0) return nb::make_tuple(none_type(), nb::none());

    vx::ModelBody body(kModule, "_ConstrainedQueryFilter");
    body.base(globals["QueryFilter"]).field(vx::Field("filters", vx::list_of(globals["Any"])));
    nb::object filter_cls = vx::make_model(body);

    // Entries are the clause models or the filter class itself, at any depth.
    nb::list members = vx::new_list();
    vx::for_each(clause_models, [&](nb::handle model) { members.append(model); });
    members.append(filter_cls);
    nb::object entries = vx::list_of(vx::union_of(members));
    vx::getattr(filter_cls, "__annotations__")["filters"] = entries;
    nb::object field_info = vx::Call().kw("annotation", entries)(globals["FieldInfo"]);
    vx::getattr(filter_cls, "model_fields")["filters"] = field_info;
    vx::rebuild_model(filter_cls);
    return nb::make_tuple(vx::optional(filter_cls), nb::none());
}

nb::object build_constrained_request_class(vx::Args& a) {
    nb::handle catalog = a["catalog"], params_type = a["retrieval_params_type"];
    nb::list clause_models = vx::new_list();
    Py_ssize_t idx = 0;
    vx::for_each(vx::getattr(catalog, "fields"), [&](nb::handle field) {
        clause_models.append(vx::Call().arg(nb::int_(idx++)).arg(field).method(cls, "_build_clause_model"));
    });
    std::vector<nb::object> filter =
        vx::unpack(vx::Call().arg(clause_models).method(cls, "_build_constrained_query_filter"), 2);

    vx::ModelBody body(kModule, "_ConstrainedFilterExtractionResult");
    body.base(globals["FilterExtractionResult"]).field(vx::Field("query_filter", filter[0]).value(filter[1]));
    if (!params_type.is_none()) body.field(vx::Field("retriever_params", vx::optional(params_type)).value(nb::none()));
    return vx::make_model(body);
}

// ---------------------------------------------------------------------------
// The extractor

bool is_result_class(nb::handle schema) {
    return vx::isinstance(schema, vx::builtin("type")) && nb::issubclass(schema, globals["FilterExtractionResult"]);
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], lm_invoker = a["lm_invoker"], catalog = a["metadata_catalog"],
               params_type = a["retrieval_params_type"], schema = a["response_schema"];
    // Of the two bases only the model part is initialised, by name (super()
    // would start at the extractor base): it makes the invoker self.lm_invoker.
    vx::Call().arg(self).arg(lm_invoker)(vx::getattr(globals["LMComponent"], "__init__"));
    vx::setattr(self, "metadata_catalog", catalog);
    vx::setattr(self, "retrieval_params_type", params_type);

    nb::object invoker_schema = vx::getattr(lm_invoker, "response_schema");
    nb::object result_cls;
    if (!invoker_schema.is_none()) {
        if (!is_result_class(invoker_schema))
            vx::raise(vx::Coded::Value, vx::message(texts::kInvokerSchemaNotResult, nb::repr(invoker_schema)));
        result_cls = invoker_schema;
    } else if (!schema.is_none()) {
        if (!is_result_class(schema))
            vx::raise(vx::Coded::Value, vx::message(texts::kSchemaNotResult, nb::repr(schema)));
        result_cls = nb::borrow(schema);
    } else {
        result_cls = vx::Call().arg(catalog).arg(params_type).method(self, "_build_constrained_request_class");
    }
    vx::setattr(self, "_constrained_request_class", result_cls);
    return nb::none();
}

nb::object from_metadata_catalog(vx::Args& a) {
    nb::handle klass = a["cls"];
    nb::object built = vx::Call()
                           .arg(a["metadata_catalog"])
                           .arg(a["retrieval_params_type"])
                           .method(klass, "_build_constrained_request_class");
    nb::dict config = vx::new_dict();
    config["response_schema"] = built;
    return vx::Call()
        .kw("model_id", a["model_id"])
        .kw("config", config)
        .kw("system_template", a["system_template"])
        .kw("user_template", a["user_template"])
        .kw("metadata_catalog", a["metadata_catalog"])
        .kw("retrieval_params_type", a["retrieval_params_type"])
        .kw("response_schema", built)
        .method(klass, "from_config");
}

vx::Coro extract(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local prompt = vx::getattr(vx::getattr(self, "lm_invoker"), "prompt");
    nb::object output =
        co_await vx::Call().kw("query", a["query"]).kw("history", a["history"]).method(prompt, "invoke");
    nb::object answer = vx::Call().arg(output).method(self, "_parse_structured_output");
    if (answer.is_none()) vx::raise(vx::Coded::Value, vx::message(texts::kNoStructuredOutput));
    co_return vx::Call().arg(answer).method(vx::getattr(self, "_constrained_request_class"), "model_validate");
}

}  // namespace

VX_MODULE("vexo_retrieval.filter_extractor.lm_filter_extractor") {
    m.attr("__doc__") = "Filter extraction by a language model constrained to a metadata catalogue.";
    vx::reexport(m, "typing", {"Any", "ClassVar", "Self"});
    vx::reexport(m, "pydantic.fields", {"FieldInfo"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "FilterOperator", "QueryFilter"});
    vx::Outcome shared =
        vx::attempt([] { return vx::import_from("vexo_datastore.core.filters.schema", "ARRAY_FILTER_OPERATORS"); });
    if (!shared.matches(PyExc_ImportError)) {
        m.attr("ARRAY_FILTER_OPERATORS") = shared.value();
    } else {
        nb::object op = m.attr("FilterOperator");
        nb::object members =
            nb::make_tuple(vx::getattr(op, "IN"), vx::getattr(op, "NIN"), vx::getattr(op, "ARRAY_CONTAINS"),
                           vx::getattr(op, "ANY"), vx::getattr(op, "ALL"));
        m.attr("ARRAY_FILTER_OPERATORS") = vx::call1(vx::builtin("frozenset"), members);
    }
    vx::reexport(m, "vexo_inference.component", {"LMComponent"});
    vx::reexport(m, "vexo_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    vx::reexport(m, "vexo_inference.schema.message", {"Message"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.filter_extractor", {"BaseFilterExtractor"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.schema",
                 {"FieldDescriptor", "FilterExtractionResult", "MetadataCatalog", "RetrieverParamsType"});
    m.attr("DEFAULT_SYSTEM_TEMPLATE") = nb::str(kSystemTemplate);
    m.attr("DEFAULT_USER_TEMPLATE") = nb::str("Query: {query}");
    globals.bind(m);

    nb::handle staticmethod = vx::builtin("staticmethod");
    nb::handle classmethod = vx::builtin("classmethod");
    nb::set prompt_vars = vx::new_set();
    prompt_vars.add(nb::str("query"));
    // The two parameters both constructors take, each explained for its own.
    auto catalog = [](const char* doc) { return vx::arg("metadata_catalog").ann("MetadataCatalog").doc(doc); };
    auto params_type = [](const char* doc) {
        return vx::arg("retrieval_params_type", nb::none()).ann("RetrieverParamsType").doc(doc);
    };
    vx::ClassBody body(m, "LMFilterExtractor", "Extracts filters with a language model held to a metadata catalogue.");
    body.annotate("metadata_catalog", "MetadataCatalog").annotate("retrieval_params_type", "RetrieverParamsType");
    body.attr("prompt_vars", prompt_vars)
        .attr("default_system_template", m.attr("DEFAULT_SYSTEM_TEMPLATE"))
        .attr("default_user_template", m.attr("DEFAULT_USER_TEMPLATE"))
        .annotate("prompt_vars", "ClassVar[set[str]]")
        .annotate("default_system_template", "ClassVar[str]")
        .annotate("default_user_template", "ClassVar[str]")
        .def("__init__",
             {"self",
              vx::arg("lm_invoker")
                  .ann("BaseLMInvoker")
                  .doc("The language-model invoker the extractor asks, through its prompt. It must have a "
                       "response_schema attribute (else AttributeError): when that is set, it must be a "
                       "FilterExtractionResult subclass (else RetrievalValueError) and is the class every answer is "
                       "validated against. The invoker is never changed."),
              catalog("The filterable fields the answer class is built from when neither the invoker nor "
                      "`response_schema` gives one: the answer may name only these fields, each with its allowed "
                      "operators and values of its type or allowed values. Kept as it is; not read later."),
              params_type("A retriever-parameter model class: the answer's retriever_params may then hold "
                          "parameters of that kind only, or None. Defaults to None: the result's own "
                          "declaration. Kept as it is."),
              vx::arg("response_schema", nb::none())
                  .ann("type[FilterExtractionResult] | None")
                  .doc("The class answers are validated against when the invoker has no response schema; anything "
                       "but a FilterExtractionResult subclass raises RetrievalValueError. Ignored when the invoker "
                       "has one. Defaults to None: built from the catalogue."),
              vx::returns("None")},
             init, "Take the invoker and settle the class every answer is validated against.")
        .def("from_metadata_catalog",
             {"cls",
              vx::arg("model_id")
                  .ann("str")
                  .doc("The provider-qualified model the invoker is built for, as the model library names it."),
              catalog("The filterable fields: the answer class is built from them once, and the invoker answers "
                      "in that class's schema and is validated against it."),
              params_type("A retriever-parameter model class the answer's retriever_params is held to. "
                          "Defaults to None: the result's own declaration."),
              vx::arg("system_template", nb::none())
                  .ann("str | None")
                  .doc("The system prompt. Defaults to None: DEFAULT_SYSTEM_TEMPLATE."),
              vx::arg("user_template", nb::none())
                  .ann("str | None")
                  .doc("The user prompt, with {query} where the query goes. Defaults to None: "
                       "DEFAULT_USER_TEMPLATE."),
              vx::returns("Self").doc("A new extractor of the class called on.")},
             from_metadata_catalog, "An extractor whose model answers in the class built from the catalogue.")
        .decorate("from_metadata_catalog", classmethod)
        .def("_extract",
             {"self", vx::arg("query").ann("str").doc("The checked query, sent as the prompt's {query}."),
              vx::arg("history", nb::none()).ann("list[Message] | None").doc("The conversation so far, sent with it."),
              vx::returns("FilterExtractionResult")},
             extract, "Ask the model and validate its structured answer.")
        .def("_build_constrained_request_class",
             {vx::arg("catalog").ann("MetadataCatalog"), vx::arg("retrieval_params_type").ann("RetrieverParamsType"),
              vx::returns("type[FilterExtractionResult]")},
             build_constrained_request_class, "The answer class of a catalogue.")
        .decorate("_build_constrained_request_class", staticmethod)
        .def("_build_clause_model",
             {vx::arg("idx").ann("int"), vx::arg("field").ann("FieldDescriptor"), vx::returns("type[FilterClause]")},
             build_clause_model, "The clause class of one catalogue field.")
        .decorate("_build_clause_model", staticmethod)
        .def("_build_constrained_query_filter",
             {vx::arg("clause_models").ann("list[type[FilterClause]]"), vx::returns("tuple[Any, Any]")},
             build_constrained_query_filter, "The type and default of the answer's query_filter.")
        .decorate("_build_constrained_query_filter", staticmethod);
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("BaseFilterExtractor"), m.attr("LMComponent")));
}
