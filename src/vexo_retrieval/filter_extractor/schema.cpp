// The records filter extraction exchanges with the host: the extraction result,
// the rule configuration, typed retriever parameters, and the catalogue of
// filterable metadata fields with its reflection from a document model.
#include "vexo_retrieval/filter_extractor/common.hpp"
#include "vexo_retrieval/filter_extractor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::filter_extractor::texts;
using vexo_retrieval::filter_extractor::is_model_class;
using vexo_retrieval::filter_extractor::unwrap_optional;

constexpr const char* kModule = "vexo_retrieval.filter_extractor.schema";

vx::Globals globals;
vx::Kept catalog_cls;  // MetadataCatalog: _map_type recurses through it, not through a subclass
vx::Kept absent;       // "no such attribute", told apart from an attribute holding None

nb::handle type_type() { return vx::builtin("type"); }
nb::handle none_type() { return nb::none().type(); }
nb::handle str_type() { return vx::builtin("str"); }

// The members of a union without the none type.
nb::list without_none(nb::handle members) {
    nb::list kept = vx::new_list();
    vx::for_each(members, [&](nb::handle member) {
        if (!member.is(none_type())) kept.append(member);
    });
    return kept;
}

// ---------------------------------------------------------------------------
// FieldDescriptor

nb::object validate_json_schema_compatible(vx::Args& a) {
    nb::handle value = a["value"];
    // Text would be taken for a forward reference, which the validation library
    // evaluates as code: a catalogue read from data must not run what it holds.
    if (PyUnicode_Check(value.ptr())) vx::raise(vx::Coded::Value, vx::message(texts::kNotJsonSchema, nb::repr(value)));
    vx::Outcome checked = vx::attempt([&] {
        // A one-field model over the type, and its schema: what every consumer will ask for.
        vx::ModelBody probe(kModule, "_Probe");
        probe.field(vx::Field("value", value));
        vx::Call().method(vx::make_model(probe), "model_json_schema");
        return value;
    });
    return vx::recover(checked, [&](nb::handle failure) -> nb::object {
        vx::raise_from(vx::Coded::Value, vx::message(texts::kNotJsonSchema, nb::repr(value)), failure);
    });
}

nb::object serialize_python_type(vx::Args& a) {
    nb::handle value = a["value"];
    for (vx::Name name : {vx::Name("__name__"), vx::Name("_name")}) {
        nb::object found = vx::getattr(value, name, nb::none());
        if (vx::truthy(found)) return found;
    }
    return nb::str(value);
}

// ---------------------------------------------------------------------------
// MetadataCatalog

nb::object resolve_field_annotation(vx::Args& a) { return unwrap_optional(a["annotation"]); }

nb::object resolve_prefix_to_submodel(vx::Args& a) {
    nb::handle cls = a["cls"], model = a["model"], prefix = a["prefix"];
    nb::object current = nb::borrow(model);
    nb::object parts = vx::Call().arg(nb::str(".")).method(prefix, "split");
    vx::for_each(parts, [&](nb::handle part) {
        nb::object fields = vx::getattr(current, "model_fields", absent);
        if (fields.is(absent) || !vx::contains(fields, part))
            vx::raise(vx::Coded::Value, vx::message(texts::kPrefixNotAField, prefix));
        nb::object annotation = vx::getattr(vx::getitem(fields, part), "annotation");
        if (annotation.is_none()) vx::raise(vx::Coded::Value, vx::message(texts::kPrefixUnannotated, prefix));
        current = vx::Call().arg(annotation).method(cls, "_resolve_field_annotation");
    });
    if (is_model_class(current, globals["BaseModel"])) return current;
    vx::raise(vx::Coded::Value, vx::message(texts::kPrefixNotAModel, prefix));
}

nb::object map_type(vx::Args& a) {
    nb::handle type_ = a["type_"];
    nb::object origin = vx::call1(globals["get_origin"], type_);
    if (origin.is(globals["Literal"])) return nb::make_tuple(type_, nb::list(vx::call1(globals["get_args"], type_)));
    if (origin.is(globals["Union"])) {
        nb::list kept = without_none(vx::call1(globals["get_args"], type_));
        if (kept.size() == 1) return vx::Call().arg(kept[0]).method(catalog_cls, "_map_type");
        vx::raise(vx::Coded::Value, vx::message(texts::kUnionNotOptional, type_));
    }
    if (origin.is(vx::builtin("list"))) return nb::make_tuple(type_, nb::none());
    if (vx::isinstance(type_, type_type())) {
        bool scalar = type_.is(vx::builtin("str")) || type_.is(vx::builtin("int")) || type_.is(vx::builtin("float")) ||
                      type_.is(vx::builtin("bool")) || type_.is(globals["date"]) || type_.is(globals["datetime"]);
        if (scalar || nb::issubclass(type_, globals["BaseModel"])) return nb::make_tuple(type_, nb::none());
        vx::raise(vx::Coded::Value, vx::message(texts::kUnsupportedScalar, type_));
    }
    vx::raise(vx::Coded::Value, vx::message(texts::kNotAType, type_));
}

// info.<key> when it has one and it is truthy, else extra.get(key).
nb::object own_or_extra(nb::handle info, nb::handle extra, vx::Name key) {
    nb::object own = vx::getattr(info, key, nb::none());
    if (vx::truthy(own)) return own;
    return vx::get(extra, nb::str(key.c_str()), nb::none());
}

nb::object from_pydantic(vx::Args& a) {
    nb::handle cls = a["cls"], prefix = a["prefix"];
    nb::object submodel = vx::Call().arg(a["model"]).arg(prefix).method(cls, "_resolve_prefix_to_submodel");
    nb::object descriptor_cls = globals["FieldDescriptor"];
    nb::list descriptors = vx::new_list();
    vx::for_each_item(vx::getattr(submodel, "model_fields"), [&](nb::handle name, nb::handle info) {
        nb::object annotation =
            vx::Call().arg(vx::getattr(info, "annotation")).method(cls, "_resolve_field_annotation");
        std::vector<nb::object> mapped = vx::unpack(vx::Call().arg(annotation).method(cls, "_map_type"), 2);
        // A callable extra (pydantic's other form) edits the schema and holds no entries.
        nb::object extra = vx::getattr(info, "json_schema_extra");
        if (!vx::truthy(extra) || PyCallable_Check(extra.ptr())) extra = vx::new_dict();

        nb::dict kwargs = vx::new_dict();
        kwargs["name"] = vx::message("{}.{}", prefix, name);
        kwargs["python_type"] = mapped[0];
        kwargs["allowed_values"] =
            vx::truthy(mapped[1]) ? mapped[1] : vx::get(extra, nb::str("allowed_values"), nb::none());
        for (vx::Name key : {vx::Name("description"), vx::Name("allowed_operators"), vx::Name("example_values")}) {
            nb::object value = own_or_extra(info, extra, key);
            if (vx::truthy(value)) kwargs[key.c_str()] = value;
        }
        descriptors.append(vx::Call().extra(kwargs)(descriptor_cls));
    });
    return vx::Call().kw("fields", descriptors)(cls);
}

// ---------------------------------------------------------------------------
// Rules

// Only an already compiled pattern passes the pattern member of a rule type, so
// a pattern string stays the string it is (it is compiled by the extractor).
nb::object compiled_only(vx::Args& a) {
    nb::handle value = a["value"];
    if (vx::isinstance(value, vx::getattr(globals["re"], "Pattern"))) return nb::borrow(value);
    vx::raise(reinterpret_cast<PyObject*>(PyExc_ValueError), vx::message(texts::kNotCompiled));
}

// Pattern[str] | str | Callable[[str], result]
nb::object rule_type(nb::handle compiled, nb::handle result) {
    nb::list args = vx::new_list();
    args.append(str_type());
    nb::object callable = vx::getitem(globals["Callable"], nb::make_tuple(args, result));
    return vx::getitem(globals["Union"], nb::make_tuple(compiled, str_type(), callable));
}

// The parameters of one retriever kind: its tag first, then its own fields.
struct RetrieverKind {
    const char* name;
    const char* tag_type;
    const char* tag;
    const char* doc;
    void (*fields)(vx::ModelBody& body);
};

vx::Field top_k() {
    return vx::field("top_k", "int | None", nb::none()).gt(0).description("Number of results to return");
}

void search_fields(vx::ModelBody& body) {
    body.fields(
        {top_k(),
         vx::field("threshold", "float | None", nb::none()).ge(0).le(1).description("Minimum similarity score")});
}

void fulltext_fields(vx::ModelBody& body) {
    body.fields({top_k(), vx::field("strategy", "str | None", nb::none()).description("Full-text search strategy"),
                 vx::field("k1", "float | None", nb::none()).description("BM25 k1 parameter"),
                 vx::field("b", "float | None", nb::none()).description("BM25 b parameter")});
}

void web_search_fields(vx::ModelBody& body) {
    body.fields(
        {top_k(), vx::field("site", "str | list[str] | None", nb::none()).description("Site or sites to search"),
         vx::field("result_type", "str | None", nb::none()).description("Kind of web-search result"),
         vx::field("snippet_count", "int | None", nb::none()).gt(0).description("Number of snippets to return")});
}

const RetrieverKind kRetrieverKinds[] = {
    {"VectorRetrieverParams", "Literal['vector']", "vector", "Parameters of a vector retriever.", search_fields},
    {"FulltextRetrieverParams", "Literal['fulltext']", "fulltext", "Parameters of a full-text retriever.",
     fulltext_fields},
    {"HybridRetrieverParams", "Literal['hybrid']", "hybrid", "Parameters of a hybrid retriever.", search_fields},
    {"NimbrelRetrieverParams", "Literal['nimbrel']", "nimbrel", "Parameters of the web-search retriever.",
     web_search_fields},
};

// The four parameter models; RetrieverParams, their union validated by the
// "retriever_type" tag (a mapping becomes the member it names); and
// RetrieverParamsType, one of the classes or None.
void define_retriever_params(nb::module_& m) {
    nb::list members = vx::new_list();
    for (const RetrieverKind& kind : kRetrieverKinds) {
        vx::ModelBody body(m, kind.name, kind.doc);
        body.field(vx::field("retriever_type", kind.tag_type, nb::str(kind.tag))
                       .description("Which retriever kind the parameters are for"));
        kind.fields(body);
        members.append(vx::define_model(m, body));
    }
    nb::object union_type = vx::getitem(globals["Union"], nb::tuple(members));
    nb::object discriminator = vx::Call().kw("discriminator", nb::str("retriever_type"))(globals["Field"]);
    m.attr("RetrieverParams") = vx::getitem(globals["Annotated"], nb::make_tuple(union_type, discriminator));
    nb::list classes = vx::new_list();
    for (nb::handle member : members) classes.append(vx::getitem(type_type(), member));
    classes.append(nb::none());
    m.attr("RetrieverParamsType") = vx::union_of(classes);
}

}  // namespace

VX_MODULE("vexo_retrieval.filter_extractor.schema") {
    m.attr("__doc__") = "Schemas of filter extraction: results, rules, retriever parameters and metadata catalogues.";
    m.attr("re") = vx::import("re");
    vx::reexport(m, "datetime", {"date", "datetime"});
    vx::reexport(m, "types", {"UnionType"});
    vx::reexport(m, "typing", {"Annotated", "Any", "Callable", "Literal", "Self", "Union", "get_args", "get_origin"});
    vx::reexport(m, "typing_extensions", {"TypeAlias"});
    vx::reexport(m, "pydantic",
                 {"BaseModel", "BeforeValidator", "ConfigDict", "Field", "TypeAdapter", "create_model",
                  "field_serializer", "field_validator"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterOperator", "QueryFilter", "QueryOptions"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    globals.bind(m);
    absent = nb::steal(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
    nb::handle classmethod = vx::builtin("classmethod");

    vx::ClassBody field_key(m, "FieldKey", "Names of the fields of a field descriptor.");
    field_key.attr("NAME", nb::str("name"))
        .attr("PYTHON_TYPE", nb::str("python_type"))
        .attr("DESCRIPTION", nb::str("description"))
        .attr("ALLOWED_VALUES", nb::str("allowed_values"))
        .attr("ALLOWED_OPERATORS", nb::str("allowed_operators"))
        .attr("EXAMPLE_VALUES", nb::str("example_values"));
    vx::define_class(m, field_key, nb::make_tuple());

    nb::object every_operator =
        vx::Call().arg(vx::builtin("list")).arg(globals["FilterOperator"])(vx::import_from("functools", "partial"));
    vx::ModelBody descriptor(m, "FieldDescriptor",
                             "A filterable metadata field: its path, type and what may be asked of it.");
    descriptor.config("arbitrary_types_allowed", true)
        .fields({
            vx::field("name", "str").description("Dot-notation path of the field in the index"),
            vx::field("python_type", "Any").description("The field's value type"),
            vx::field("description", "str | None", nb::none()).description("What the field holds"),
            vx::field("allowed_values", "list[Any] | None", nb::none()).description("The values the field may take"),
            vx::field("allowed_operators", "list[FilterOperator]")
                .factory(every_operator)
                .description("The operators permitted on the field"),
            vx::field("example_values", "list[Any] | None", nb::none()).description("Example values of the field"),
        })
        .field_validator({"python_type"}, vx::Mode::Before, "_validate_json_schema_compatible",
                         {"cls", vx::arg("value").ann("Any"), vx::returns("Any")}, validate_json_schema_compatible,
                         "Refuse a type that cannot be expressed as JSON Schema.")
        .field_serializer({"python_type"}, vx::Mode::Plain, "_serialize_python_type",
                          {"self", vx::arg("value").ann("Any"), vx::returns("str")}, serialize_python_type,
                          "Write the type by its name.");
    vx::define_model(m, descriptor);

    vx::ModelBody catalog(m, "MetadataCatalog", "The filterable fields of an index.");
    catalog.field(vx::field("fields", "list[FieldDescriptor]").description("The filterable fields, in order"))
        .def("from_pydantic",
             {"cls",
              vx::arg("model")
                  .ann("type[BaseModel]")
                  .doc("The document model class whose fields lead to the metadata model."),
              vx::arg("prefix").ann("str").doc(
                  "The dotted path, from `model`, of the field that holds the metadata model, for example "
                  "\"meta\" or \"doc.meta\"; an optional model type leads into the model. It also starts each "
                  "descriptor's name. A path that names no field, a field without annotation or a field that "
                  "holds no model raises RetrievalValueError; the empty path names no field."),
              vx::returns("Self").doc(
                  "A new catalogue of the class called on: one descriptor per field of the metadata model, "
                  "in its order, with the type, description, allowed values and operators and examples the "
                  "field declares.")},
             from_pydantic, "A catalogue of the fields of the sub-model that `prefix` names in `model`.")
        .decorate("from_pydantic", classmethod)
        .def("_resolve_prefix_to_submodel",
             {"cls", vx::arg("model").ann("type[BaseModel]"), vx::arg("prefix").ann("str"),
              vx::returns("type[BaseModel]")},
             resolve_prefix_to_submodel, "The model class that a dotted field path leads to.")
        .decorate("_resolve_prefix_to_submodel", classmethod)
        .def_static("_resolve_field_annotation", {vx::arg("annotation").ann("Any"), vx::returns("Any")},
                    resolve_field_annotation, "An optional annotation's inner type, one level deep.")
        .def_static("_map_type", {vx::arg("type_").ann("Any"), vx::returns("tuple[Any, list[Any] | None]")}, map_type,
                    "The descriptor type and allowed values of an annotation.");
    catalog_cls = vx::define_model(m, catalog);

    define_retriever_params(m);

    nb::object compiled_only_fn = vx::def(m, "_compiled_only", {vx::arg("value").ann("Any"), vx::returns("Any")},
                                          compiled_only, "Pass a compiled pattern; refuse anything else.");
    nb::object pattern = vx::getitem(vx::getattr(globals["re"], "Pattern"), str_type());
    nb::object compiled = vx::getitem(globals["Annotated"],
                                      nb::make_tuple(pattern, vx::call1(globals["BeforeValidator"], compiled_only_fn)));
    m.attr("ExtractorRule") = rule_type(compiled, vx::union_of({str_type(), nb::none()}));
    m.attr("_FieldRule") = rule_type(compiled, globals["Any"]);
    nb::dict aliases = vx::new_dict();
    for (const char* name : {"ExtractorRule", "RetrieverParams", "RetrieverParamsType"})
        aliases[name] = globals["TypeAlias"];
    m.attr("__annotations__") = aliases;

    vx::ModelBody field_rule(m, "FieldExtractionRule", "A rule that extracts one filter field, with its operator.");
    field_rule.config("arbitrary_types_allowed", true)
        .fields({
            vx::field("rule", "_FieldRule").description("Pattern, pattern source or callable that finds the value"),
            vx::field("operator", "FilterOperator").description("The operator of the clause the rule produces"),
        });
    vx::define_model(m, field_rule);

    vx::ModelBody config(m, "RuleBasedFilterConfig", "Every rule of a rule-based filter extractor.");
    config.config("arbitrary_types_allowed", true)
        .fields({
            vx::field("query", "ExtractorRule | None", nb::none()).description("Rule that extracts the search text"),
            vx::field("query_filter", "dict[str, FieldExtractionRule] | None", nb::none())
                .description("Rules per filter field, applied in order"),
            vx::field("query_options", "Callable[[str], QueryOptions] | None", nb::none())
                .description("Callable that builds the query options from the input"),
        });
    vx::define_model(m, config);

    vx::ModelBody result(m, "FilterExtractionResult", "What a filter extractor found in a query.");
    result.fields({
        vx::field("query", "str").description("The query text to search with"),
        vx::field("query_filter", "QueryFilter | None", nb::none()).description("Metadata filter"),
        vx::field("query_options", "QueryOptions").factory(globals["QueryOptions"]).description("Query options"),
        vx::field("retriever_params", "RetrieverParams | None", nb::none()).description("Typed retriever parameters"),
    });
    vx::define_model(m, result);
}
