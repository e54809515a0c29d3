// Condensing several queries into one with a single language-model request.
#include "vexo_retrieval/query_transformer/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::query_transformer;

vx::Globals globals;

nb::object init_combining(vx::Args& a) {
    nb::handle self = a["self"], combine = a["combine_func"];
    init<&globals>(a);
    vx::setattr(self, "combine_func",
                vx::truthy(combine) ? nb::borrow(combine) : vx::getattr(self, "_default_combine_func"));
    return nb::none();
}

nb::object combined(nb::handle self, nb::handle queries) {
    return vx::Call().arg(queries).method(self, "combine_func");
}

// The prompt variables of the one request: a string as `query`, a list
// combined into `query`, a dictionary's own variables with each list value
// combined.
nb::dict prompt_variables(nb::handle self, nb::handle query) {
    PyObject* q = query.ptr();
    nb::dict variables = vx::new_dict();
    if (PyUnicode_Check(q)) {
        variables["query"] = query;
    } else if (PyList_Check(q)) {
        variables["query"] = combined(self, query);
    } else if (PyDict_Check(q)) {
        vx::for_each_item(query, [&](nb::handle key, nb::handle value) {
            variables[key] = PyList_Check(value.ptr()) ? combined(self, value) : nb::borrow(value);
        });
    } else {
        vx::raise(vx::Coded::Value, vx::message(texts::kUnsupportedQueryType));
    }
    return variables;
}

// The result of one extract: a string, or the first of a list of strings
// (nothing for an empty list).
nb::list at_most_one(nb::handle extracted) {
    nb::list out = vx::new_list();
    if (PyUnicode_Check(extracted.ptr())) {
        out.append(extracted);
    } else if (PyList_Check(extracted.ptr())) {
        // Indexed with a check: a list whose length claims items its iteration
        // does not give leaves the copy empty.
        if (vx::truthy(extracted)) out.append(vx::getitem(string_items(extracted), nb::int_(0)));
    } else {
        vx::raise(vx::Coded::Value, vx::message(texts::kNotStringOrList, extracted));
    }
    return out;
}

vx::Coro transform(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local prompt = prompt_variables(self, a["query"]);  // kept across the await where the collector sees it
    nb::object output = co_await vx::Call().extra(prompt).method(self, "_invoke_lm");
    nb::object normalized = vx::call1(vx::getattr(globals["BaseQueryTransformer"], "_normalize_lm_output"), output);
    co_return at_most_one(vx::Call().arg(normalized).method(self, "extract_func"));
}

nb::object default_combine_func(vx::Args& a) { return vx::Call().arg(a["queries"]).method(nb::str("\n\n"), "join"); }

}  // namespace

VX_MODULE("vexo_retrieval.query_transformer.many_to_one_query_transformer") {
    m.attr("__doc__") = "A query transformer that condenses several queries into one with a language model.";
    bind_imports(m, {.lm_component_from = "vexo_inference.component"});
    globals.bind(m);

    vx::ClassBody body(m, "ManyToOneQueryTransformer",
                       "Condenses several queries into one with a single language-model request.");
    body.annotate("combine_func", "Callable[[list[str]], str]");
    body.attr("prompt_vars", prompt_vars())
        .def("__init__", lm_constructor_params(vx::getattr(m.attr("ErrorHandling"), "RAISE"), {.combine_func = true}),
             init_combining, kLMConstructorDoc)
        .def("_transform", {"self", hook_query_param(), vx::returns("list[str]")}, transform,
             "One model request with the queries combined; at most one string.")
        .def_static("_default_combine_func",
                    {vx::arg("queries")
                         .ann("list[str]")
                         .doc("The queries, all strings (another item is the "
                              "interpreter's TypeError for joining)."),
                     vx::returns("str")},
                    default_combine_func, "The queries joined with a blank line between them.");
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseQueryTransformer"), m.attr("LMComponent")));
}
