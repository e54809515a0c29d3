// Rewriting each query with a language model into exactly one query, every
// request of a call sent together.
#include "vexo_retrieval/query_transformer/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::query_transformer;

vx::Globals globals;

// The results with the position of the input each came from: an input whose
// extract is an empty list gives no result, so a later result may stand at an
// earlier position than its input (the text-to-SQL transformer pairs each
// result with its own question by these).
vx::Coro transform_with_sources(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    nb::object outputs = co_await request_all(self, query, nb::handle());
    nb::list out = vx::new_list(), positions = vx::new_list();
    Py_ssize_t position = 0;
    vx::for_each(outputs, [&](nb::handle output) {
        nb::object extracted = vx::Call().arg(output).method(self, "extract_func");
        Py_ssize_t from = position++;
        if (PyList_Check(extracted.ptr())) {
            if (!vx::truthy(extracted)) return;  // nothing for this input
            extracted = vx::getitem(extracted, nb::int_(0));
        }
        if (!PyUnicode_Check(extracted.ptr())) vx::raise(vx::Coded::Value, vx::message(texts::kNotAString, extracted));
        out.append(extracted);
        positions.append(nb::int_(from));
    });
    co_return nb::make_tuple(out, positions);
}

vx::Coro transform(vx::Args a) {
    nb::object sourced = co_await vx::Call().arg(a["query"]).method(a["self"], "_transform_with_sources");
    co_return vx::unpack(sourced, 2)[0];
}

}  // namespace

VX_MODULE("vexo_retrieval.query_transformer.one_to_one_query_transformer") {
    m.attr("__doc__") = "A query transformer that rewrites each query into one query with a language model.";
    bind_imports(m, {.lm_component_from = "vexo_inference.component.lm_component", .asyncio = true});
    globals.bind(m);

    constexpr const char* kInput = "Queries | dict[str, str]";
    vx::ClassBody body(m, "OneToOneQueryTransformer",
                       "Rewrites each query into one query with a language model, all requests of a call together.");
    body.attr("prompt_vars", prompt_vars())
        .def("__init__", lm_constructor_params(vx::getattr(m.attr("ErrorHandling"), "RAISE")), init<&globals>,
             kLMConstructorDoc)
        .def("_transform", {"self", hook_query_param(kInput), vx::returns("list[str]")}, transform,
             "One model request per input, sent together; at most one string per input (none when its extract is "
             "empty), in input order.")
        .def("_transform_with_sources",
             {"self", hook_query_param(kInput),
              vx::returns("tuple[list[str], list[int]]")
                  .doc("The strings, and for each the position of its input (0 for a string or dictionary query).")},
             transform_with_sources,
             "The work of `_transform`, with the input each string came from: an input whose extract is empty gives "
             "none.");
    g_one_to_one_transform = nb::object(body.ns()["_transform"]);
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseQueryTransformer"), m.attr("LMComponent")));
}
