// A query transformer that hands the query back unchanged, for hosts that
// expect a transformer where none is wanted.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Kept cls;  // NoOpQueryTransformer

nb::object init(vx::Args& a) {
    vx::Call().kw("extract_func", nb::none()).kw("on_error", a["on_error"]).super_method(cls, a["self"], "__init__");
    return nb::none();
}

vx::Coro transform(vx::Args a) {
    nb::handle query = a["query"];
    if (PyUnicode_Check(query.ptr())) {
        nb::list out;
        out.append(query);
        co_return out;
    }
    if (PyDict_Check(query.ptr()))
        co_return vx::to_list(vx::Call().method(query, "values"));
    co_return nb::borrow(query);
}

nb::object from_lm_components(vx::Args& a) { return vx::Call()(a["cls"]); }

}  // namespace

VX_MODULE("vexo_retrieval.query_transformer.no_op_query_transformer", false) {
    m.attr("__doc__") = "A query transformer that passes queries through unchanged.";
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_retrieval.query_transformer.query_transformer",
                 {"BaseQueryTransformer", "ErrorHandling", "Queries"});
    vx::ClassBody body(m, "NoOpQueryTransformer", "Returns the query as a list, unchanged, without a language model.");
    body.def("__init__",
             {"self", vx::arg("on_error", vx::getattr(m.attr("ErrorHandling"), "RAISE")).ann("ErrorHandling"),
              vx::returns("None")},
             init)
        .def("_transform", {"self", vx::arg("query").ann("Queries | dict[str, Queries]"), vx::returns("list[str]")},
             transform, "A string as a one-item list, a dictionary's values, a list as it is.")
        .def("from_lm_components",
             {"cls", vx::varargs("args").ann("Any"), vx::kwargs("kwargs").ann("Any"), vx::returns("NoOpQueryTransformer")},
             from_lm_components, "A new transformer; the language-model arguments are ignored.")
        .decorate("from_lm_components", nb::handle(reinterpret_cast<PyObject*>(&PyClassMethod_Type)));
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("BaseQueryTransformer")));
}
