// A query transformer that hands the query back unchanged, for hosts that
// expect a transformer where none is wanted.
#include "vexo_retrieval/query_transformer/common.hpp"

namespace {

namespace nb = nanobind;
using vexo_retrieval::query_transformer::hook_query_param;
using vexo_retrieval::query_transformer::on_error_param;

vx::Kept cls;  // NoOpQueryTransformer

nb::object init(vx::Args& a) {
    vx::Call().kw("extract_func", nb::none()).kw("on_error", a["on_error"]).super_method(cls, a["self"], "__init__");
    return nb::none();
}

vx::Coro transform(vx::Args a) {
    nb::handle query = a["query"];
    if (PyUnicode_Check(query.ptr())) {
        nb::list out = vx::new_list();
        out.append(query);
        co_return out;
    }
    if (PyDict_Check(query.ptr())) co_return vx::to_list(vx::Call().method(query, "values"));
    co_return nb::borrow(query);
}

nb::object from_lm_components(vx::Args& a) { return vx::Call()(a["cls"]); }

}  // namespace

VX_MODULE("vexo_retrieval.query_transformer.no_op_query_transformer") {
    m.attr("__doc__") = "A query transformer that passes queries through unchanged.";
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_retrieval.query_transformer.query_transformer",
                 {"BaseQueryTransformer", "ErrorHandling", "Queries"});
    vx::ClassBody body(m, "NoOpQueryTransformer",
                       "Returns the query as a list, unchanged, without a language model: a string as a one-item "
                       "list, a list as the caller's own object, a dictionary as the list of its values (a list value "
                       "stays one element, not flattened).");
    body.def("__init__", {"self", on_error_param(vx::getattr(m.attr("ErrorHandling"), "RAISE")), vx::returns("None")},
             init, "A pass-through transformer under the given error policy.")
        .def("_transform", {"self", hook_query_param(), vx::returns("list[str]")}, transform,
             "A string as a one-item list, a dictionary's values, a list as it is.")
        .def("from_lm_components",
             {"cls", vx::varargs("args").ann("Any").doc("Ignored (the model arguments of another transformer, say)."),
              vx::kwargs("kwargs").ann("Any").doc("Ignored."),
              vx::returns("NoOpQueryTransformer")
                  .doc("A new instance of the class it is called on, with `on_error` "
                       "RAISE.")},
             from_lm_components, "A new transformer; the language-model arguments are ignored.")
        .decorate("from_lm_components", vx::builtin("classmethod"));
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("BaseQueryTransformer")));
}
