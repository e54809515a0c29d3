// Retrieval-parameter rules as JSON Schema: a query, filter conditions and sort
// conditions, with no key beyond those named.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

nb::list strings(std::initializer_list<const char*> items) {
    nb::list out = vx::new_list();
    for (const char* item : items) out.append(nb::str(item));
    return out;
}

nb::dict typed(const char* type) {
    nb::dict d = vx::new_dict();
    d["type"] = nb::str(type);
    return d;
}

nb::dict object_schema(nb::dict properties, nb::list required) {
    nb::dict d = vx::new_dict();
    d["type"] = nb::str("object");
    d["properties"] = properties;
    d["required"] = required;
    d["additionalProperties"] = nb::bool_(false);
    return d;
}

}  // namespace

VX_MODULE("vexo_retrieval.retrieval_parameter_extractor.validator.default_json_rules") {
    m.attr("__doc__") = "Default JSON Schema rules for retrieval parameters.";
    vx::reexport(m, "typing", {"Any", "Final"});

    nb::dict filter_props = vx::new_dict();
    filter_props["field"] = typed("string");
    nb::dict op = typed("string");
    op["enum"] = strings({"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"});
    filter_props["operator"] = op;
    nb::dict value = vx::new_dict();
    value["type"] = strings({"string", "number", "array", "boolean"});
    filter_props["value"] = value;
    nb::dict filter_schema = object_schema(filter_props, strings({"field", "operator", "value"}));

    nb::dict sort_props = vx::new_dict();
    sort_props["field"] = typed("string");
    nb::dict order = typed("string");
    order["enum"] = strings({"asc", "desc"});
    sort_props["order"] = order;
    nb::dict sort_schema = object_schema(sort_props, strings({"field", "order"}));

    nb::dict props = vx::new_dict();
    nb::dict query = typed("string");
    query["description"] = nb::str("The search query string");
    props["query"] = query;
    nb::dict filters = typed("array");
    filters["description"] = nb::str("List of filter conditions");
    filters["items"] = filter_schema;
    props["filters"] = filters;
    nb::dict sort = typed("array");
    sort["description"] = nb::str("List of sort conditions");
    sort["items"] = sort_schema;
    props["sort"] = sort;

    m.attr("FILTER_SCHEMA") = filter_schema;
    m.attr("SORT_SCHEMA") = sort_schema;
    m.attr("DEFAULT_RETRIEVAL_SCHEMA") = object_schema(props, strings({"query"}));
    nb::dict annotations = vx::new_dict();
    for (const char* name : {"FILTER_SCHEMA", "SORT_SCHEMA", "DEFAULT_RETRIEVAL_SCHEMA"})
        annotations[name] = nb::str("Final[dict[str, Any]]");
    m.attr("__annotations__") = annotations;
}
