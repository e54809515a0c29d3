// Retrieval-parameter rules as models: a query, filter conditions and sort
// conditions; keys beyond those named are ignored.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

void define_enum(nb::module_& m, const char* name, const char* doc,
                 std::initializer_list<std::pair<const char*, const char*>> members) {
    vx::ClassBody body(m, name, doc);
    for (const auto& [member, value] : members) body.attr(member, nb::str(value));
    vx::define_class(m, body, nb::make_tuple(vx::builtin("str"), m.attr("Enum")));
}

}  // namespace

VX_MODULE("vexo_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules") {
    m.attr("__doc__") = "Default model rules for retrieval parameters.";
    vx::reexport(m, "enum", {"Enum"});
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "pydantic", {"BaseModel", "Field"});

    define_enum(m, "FilterOperator", "Valid filter operators.",
                {{"EQUALS", "eq"},
                 {"NOT_EQUALS", "neq"},
                 {"GREATER_THAN", "gt"},
                 {"GREATER_THAN_EQUALS", "gte"},
                 {"LESS_THAN", "lt"},
                 {"LESS_THAN_EQUALS", "lte"},
                 {"IN", "in"},
                 {"NOT_IN", "nin"},
                 {"LIKE", "like"}});
    define_enum(m, "SortOrder", "Valid sort orders.", {{"ASCENDING", "asc"}, {"DESCENDING", "desc"}});

    vx::ModelBody filter(m, "FilterCondition", "Model for a single filter condition.");
    filter.fields({
        vx::field("field", "str").description("Field name to filter on"),
        vx::field("operator", "FilterOperator").description("Filter operator"),
        vx::field("value", "str | int | float | bool | list[Any]").description("Value to filter by"),
    });
    vx::define_model(m, filter);

    vx::ModelBody sort(m, "SortCondition", "Model for a single sort condition.");
    sort.fields({
        vx::field("field", "str").description("Field name to sort by"),
        vx::field("order", "SortOrder").description("Sort order"),
    });
    vx::define_model(m, sort);

    vx::ModelBody schema(m, "DefaultRetrievalSchema", "Default schema for retrieval parameters.");
    schema.fields({
        vx::field("query", "str").description("The search query string"),
        vx::field("filters", "list[FilterCondition] | None", vx::new_list()).description("List of filter conditions"),
        vx::field("sort", "list[SortCondition] | None", vx::new_list()).description("List of sort conditions"),
    });
    vx::define_model(m, schema);
}
