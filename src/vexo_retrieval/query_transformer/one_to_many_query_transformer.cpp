// Expanding or decomposing each query with a language model into one or more
// queries, all of them in one flat list.
#include "vexo_retrieval/query_transformer/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::query_transformer;

vx::Globals globals;

vx::Coro transform(vx::Args a) {
    nb::handle self = a["self"];
    // The base class's own normalisation, whatever a subclass defines.
    vx::Local normalize = vx::getattr(globals["BaseQueryTransformer"], "_normalize_lm_output");
    nb::object outputs = co_await request_all(self, a["query"], normalize);
    nb::list out = vx::new_list();
    vx::for_each(outputs, [&](nb::handle output) {
        nb::object extracted = vx::Call().arg(output).method(self, "extract_func");
        if (PyUnicode_Check(extracted.ptr())) out.append(extracted);
        else if (PyList_Check(extracted.ptr())) out.extend(string_items(extracted));
        else vx::raise(vx::Coded::Value, vx::message(texts::kNotStringOrList, extracted));
    });
    co_return out;
}

}  // namespace

VX_MODULE("vexo_retrieval.query_transformer.one_to_many_query_transformer") {
    m.attr("__doc__") = "A query transformer that expands each query into one or more queries with a language model.";
    bind_imports(m, {.lm_component_from = "vexo_inference.component.lm_component", .asyncio = true});
    globals.bind(m);

    vx::ClassBody body(m, "OneToManyQueryTransformer",
                       "Expands each query into one or more queries with a language model, all requests of a call "
                       "together; every string in one flat list. It may give several strings per query, so "
                       "`transform(..., return_str=True)` raises RetrievalNotImplementedError.");
    body.attr("prompt_vars", prompt_vars())
        .attr("supports_single_output", nb::bool_(false))
        .annotate("supports_single_output", "bool")
        .def("__init__", lm_constructor_params(vx::getattr(m.attr("ErrorHandling"), "RAISE")), init<&globals>,
             kLMConstructorDoc)
        .def("_transform", {"self", hook_query_param("Queries | dict[str, str]"), vx::returns("list[str]")}, transform,
             "One model request per input, sent together; all strings of all inputs, in input order.");
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseQueryTransformer"), m.attr("LMComponent")));
}
