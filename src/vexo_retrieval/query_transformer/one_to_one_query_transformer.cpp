// Rewriting each query with a language model into exactly one query, every
// request of a call sent together.
#include "vexo_retrieval/query_transformer/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::query_transformer;

vx::Globals globals;

// Tells a text-to-SQL transform awaiting this very call which inputs the
// results came from (see result_sources).
void report_sources(nb::handle self, nb::handle query, nb::handle positions) {
    nb::object record = vx::Call().method(result_sources(), "get");
    if (!PyList_CheckExact(record.ptr()) || vx::len(record) != 3) return;
    nb::list fields = nb::borrow<nb::list>(record);
    if (fields[0].ptr() == self.ptr() && fields[1].ptr() == query.ptr()) fields[2] = positions;
}

vx::Coro transform(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    nb::object outputs = co_await request_all(self, query, nb::handle());
    nb::list out, positions;
    Py_ssize_t position = 0;
    vx::for_each(outputs, [&](nb::handle output) {
        nb::object extracted = vx::Call().arg(output).method(self, "extract_func");
        Py_ssize_t from = position++;
        if (PyList_Check(extracted.ptr())) {
            if (!vx::truthy(extracted)) return;  // nothing for this input
            extracted = vx::getitem(extracted, nb::int_(0));
        }
        if (!PyUnicode_Check(extracted.ptr()))
            vx::raise(vx::Coded::Value, vx::message({"The extraction result is not a string: ", extracted,
                                                     ". Update the extractor to return a string and retry."}));
        out.append(extracted);
        positions.append(nb::int_(from));
    });
    report_sources(self, query, positions);
    co_return out;
}

}  // namespace

VX_MODULE("vexo_retrieval.query_transformer.one_to_one_query_transformer", false) {
    m.attr("__doc__") = "A query transformer that rewrites each query into one query with a language model.";
    bind_imports(m, "vexo_inference.component.lm_component", true);
    globals.bind(m);

    vx::ClassBody body(m, "OneToOneQueryTransformer",
                       "Rewrites each query into one query with a language model, all requests of a call together.");
    body.attr("prompt_vars", prompt_vars())
        .def("__init__", constructor_params(vx::getattr(m.attr("ErrorHandling"), "RAISE"), false), init<&globals>)
        .def("_transform", {"self", vx::arg("query").ann("Queries | dict[str, str]"), vx::returns("list[str]")}, transform,
             "One model request per input, sent together; one string per input, in input order.");
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseQueryTransformer"), m.attr("LMComponent")));
}
