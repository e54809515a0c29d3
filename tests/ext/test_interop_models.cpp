// Probes of the pydantic model builder, for tests/test_interop_models.py:
// models built at module init (each the twin of a class statement in the
// tests) and at run time; with what the stubs import (tests/test_stubs.py).
#include "probes.hpp"

namespace vexo_testing {

namespace {

constexpr const char* kModule = "vexo_testing";

// Settings.limit (after): refuses negative limits.
nb::object check_limit(vx::Args& a) {
    nb::handle value = a["value"];
    if (vx::compare(value, nb::int_(0), Py_LT)) vx::raise(PyExc_ValueError, "limit must not be negative");
    return nb::borrow(value);
}

// Settings.mode, dumped as its upper-case value.
nb::object dump_mode(vx::Args& a) { return vx::Call().method(vx::getattr(a["value"], "value"), "upper"); }

// Request.tags (before): a comma-separated string becomes a list.
nb::object split_tags(vx::Args& a) {
    nb::handle value = a["value"];
    if (nb::isinstance<nb::str>(value)) return vx::Call().arg(nb::str(",")).method(value, "split");
    return nb::borrow(value);
}

// Request.query (after): refuses one word, as a coded error.
nb::object refuse_forbidden(vx::Args& a) {
    nb::handle value = a["value"];
    if (vx::compare(value, nb::str("forbidden"), Py_EQ))
        vx::raise(vx::Coded::Value, vx::message("The query is forbidden. Use another query and retry."));
    return nb::borrow(value);
}

// Request.top_k (after, with the validation info): full-text takes at most 50.
nb::object check_top_k(vx::Args& a) {
    nb::handle value = a["value"];
    nb::object kind = vx::Call().arg(nb::str("kind")).method(vx::getattr(a["info"], "data"), "get");
    if (!value.is_none() && vx::compare(kind, nb::str("fulltext"), Py_EQ) && vx::compare(value, nb::int_(50), Py_GT))
        vx::raise(PyExc_ValueError, vx::message("fulltext takes at most 50 results, got {}", value));
    return nb::borrow(value);
}

// Request.score (wrap): "max" stands for 0.99; anything else goes to pydantic's own check.
nb::object score_or_max(vx::Args& a) {
    nb::handle value = a["value"];
    if (vx::compare(value, nb::str("max"), Py_EQ)) return vx::call1(a["handler"], nb::float_(0.99));
    return vx::call1(a["handler"], value);
}

// Request (before): a bare string is the query.
nb::object query_from_text(vx::Args& a) {
    nb::handle data = a["data"];
    if (!nb::isinstance<nb::str>(data)) return nb::borrow(data);
    nb::dict fields = vx::new_dict();
    fields["query"] = data;
    return fields;
}

// Request (after): points only with the vector kind.
nb::object points_need_vector(vx::Args& a) {
    nb::handle self = a["self"];
    if (vx::truthy(vx::getattr(self, "points")) && vx::compare(vx::getattr(self, "kind"), nb::str("fulltext"), Py_EQ))
        vx::raise(PyExc_ValueError, "points need the vector kind");
    return nb::borrow(self);
}

// A model built at run time: `key` one of `keys`, `value` one of `values`, or a
// list of them when `many`; on `base` when given, with host validators when given.
nb::object build_clause(vx::Args& a) {
    vx::ModelBody body(kModule, nb::str(a["name"]).c_str(), "A clause built at run time.");
    if (!a["base"].is_none()) body.base(a["base"]);
    nb::object element = vx::literal(a["values"]);
    nb::object value = vx::truthy(a["many"]) ? vx::union_of({element, vx::list_of(element)}) : element;
    body.fields({vx::field("key", vx::literal(a["keys"])), vx::field("value", value)});
    if (!a["value_validator"].is_none())
        body.field_validator({"value"}, vx::Mode::After, "check_value", a["value_validator"]);
    if (!a["model_validator"].is_none()) body.model_validator(vx::Mode::Wrap, "check_model", a["model_validator"]);
    return vx::make_model(body);
}

// A model built at run time with one field `value` of the given type (text or object).
nb::object model_of(vx::Args& a) {
    vx::ModelBody body(kModule, "Holder");
    body.field(vx::Field(nb::str("value"), a["type"]));
    return vx::make_model(body);
}

nb::object recorded_imports(vx::Args& a) { return vx::recorded_imports(nb::str(a["name"]).c_str()); }

nb::object validate_python(vx::Args& a) { return vx::validate_python(a["adapter"], a["value"]); }

}  // namespace

void define_models_probes(nb::module_& m) {
    vx::reexport(m, "typing", {"Literal"});
    vx::reexport(m, "pydantic", {"ValidationInfo", "ValidatorFunctionWrapHandler"});

    vx::ClassBody mode(m, "Mode", "A string enumeration.");
    mode.attr("FAST", nb::str("fast")).attr("SLOW", nb::str("slow"));
    nb::object mode_cls = vx::define_class(m, mode, nb::make_tuple(vx::import_from("enum", "StrEnum")));

    vx::ModelBody settings(m, "Settings", "A validated model.");
    settings
        .fields({
            {"name", "str"},
            vx::field("limit", "int", 10).ge(-5),
            vx::field("mode", "Mode", vx::getattr(mode_cls, "FAST")),
        })
        .field_validator({"limit"}, vx::Mode::After, "_check_limit", {"cls", "value"}, check_limit)
        .field_serializer({"mode"}, vx::Mode::Plain, "_dump_mode", {"self", "value", vx::returns("str")}, dump_mode);
    vx::define_model(m, settings);

    vx::ModelBody point(m, "Point", "A frozen point.");
    point.config("frozen", true).fields({{"x", "int"}, vx::field("y", "int", 0)});
    vx::define_model(m, point);

    vx::ModelBody vector(m, "VectorParams", "Parameters of a vector search.");
    vector.fields(
        {vx::field("retriever_type", "Literal['vector']", "vector"), vx::field("top_k", "int | None", nb::none())});
    vx::define_model(m, vector);
    vx::ModelBody fulltext(m, "FulltextParams", "Parameters of a full-text search.");
    fulltext.fields({vx::field("retriever_type", "Literal['fulltext']", "fulltext"),
                     vx::field("strategy", "str | None", nb::none())});
    vx::define_model(m, fulltext);

    nb::object list_type = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    vx::ModelBody request(m, "Request", "A search request.");
    request.config("extra", "forbid")
        .config("populate_by_name", true)
        .config("str_strip_whitespace", true)
        .fields({
            vx::field("query", "str").min_length(1).max_length(20).description("What to search for"),
            vx::field("kind", "Literal['vector', 'fulltext']", "vector"),
            vx::field("top_k", "int | None", nb::none()).gt(0).le(100).alias("topK"),
            vx::field("points", "list[Point]").factory(list_type),
            vx::field("params", "VectorParams | FulltextParams | None", nb::none()).discriminator("retriever_type"),
            vx::field("tags", "list[str]").factory(list_type).max_length(3),
            vx::field("score", "float", 0.5).ge(0).lt(1),
        })
        .field_validator({"tags"}, vx::Mode::Before, "split_tags", {"cls", "value"}, split_tags)
        .field_validator({"query"}, vx::Mode::After, "refuse_forbidden",
                         {"cls", vx::arg("value").ann("str"), vx::returns("str")}, refuse_forbidden)
        .field_validator({"top_k"}, vx::Mode::After, "check_top_k",
                         {"cls", vx::arg("value").ann("int | None"), vx::arg("info").ann("ValidationInfo"),
                          vx::returns("int | None")},
                         check_top_k)
        .field_validator({"score"}, vx::Mode::Wrap, "score_or_max",
                         {"cls", "value", vx::arg("handler").ann("ValidatorFunctionWrapHandler")}, score_or_max)
        .model_validator(vx::Mode::Before, "query_from_text", {"cls", "data"}, query_from_text)
        .model_validator(vx::Mode::After, "points_need_vector", {"self", vx::returns("Request")}, points_need_vector);
    vx::define_model(m, request);

    // A type naming a model defined after it, resolved by a rebuild.
    vx::ModelBody tree(m, "Tree", "A node of a tree.");
    tree.fields({{"label", "str"},
                 vx::field("leaves", "list[Leaf]", vx::new_list()),
                 vx::field("children", "list[Tree]", vx::new_list())})
        .forward_refs();
    nb::object tree_cls = vx::define_model(m, tree);
    vx::ModelBody leaf(m, "Leaf", "A leaf of a tree.");
    leaf.field({"weight", "float"});
    vx::define_model(m, leaf);
    vx::rebuild_model(tree_cls);

    vx::def(m, "build_clause",
            {"name", "keys", "values", vx::kwonly("many", false), vx::kwonly("base", nb::none()),
             vx::kwonly("value_validator", nb::none()), vx::kwonly("model_validator", nb::none())},
            build_clause);
    vx::def(m, "model_of", {"type"}, model_of);
    vx::def(m, "validate_python", {"adapter", "value"}, validate_python);

    // What the stubs import: a re-export, and a name only the annotations use.
    vx::import_for_typing(m, "llama_index.core.vector_stores", {"BasePydanticVectorStore"});
    vx::def(m, "recorded_imports", {"name"}, recorded_imports);
}

}  // namespace vexo_testing
