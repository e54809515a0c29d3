// Vector retrieval for text-or-media queries, embedded by the store's own
// embedding invoker and searched as ready vectors.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;

PyObject* cls = nullptr;  // MultimodalVectorRetriever
vx::Globals globals;

nb::object validate_store(vx::Args& a) {
    nb::handle data_store = a[0];
    nb::object message = globals["NOT_MULTIMODAL_ERROR"];
    nb::object vector = vx::getattr(globals["CapabilityType"], "VECTOR");
    int found = PySequence_Contains(vx::getattr(data_store, "registered_capabilities").ptr(), vector.ptr());
    if (found < 0) vx::throw_error_already_set();
    if (!found) vx::raise(vx::coded(vx::Coded::Value), nb::borrow<nb::str>(message));
    nb::object handle = vx::getattr(data_store, "vector");
    PyObject* invoker = nullptr;
    if (PyObject_GetOptionalAttr(handle.ptr(), vx::intern("em_invoker"), &invoker) < 0) vx::throw_error_already_set();
    nb::object em = invoker ? nb::steal(invoker) : nb::none();
    PyObject* kinds = nullptr;
    if (PyObject_GetOptionalAttr(em.ptr(), vx::intern("_supported_attachments"), &kinds) < 0)
        vx::throw_error_already_set();
    nb::object supported = kinds ? nb::steal(kinds) : nb::steal(PySet_New(nullptr));
    int truth = PyObject_IsTrue(supported.ptr());
    if (truth < 0) vx::throw_error_already_set();
    if (!truth) vx::raise(vx::coded(vx::Coded::Value), nb::borrow<nb::str>(message));
    return nb::none();
}

nb::object init(vx::Args& a) {
    vx::Call().arg(a[1]).super_method(cls, a[0], "__init__");
    // Through this class itself: a subclass's own check does not replace it here.
    vx::Call().arg(a[1])(vx::getattr(cls, "_validate_store"));
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    // a: self, query, query_filter, top_k, threshold, kwargs
    if (PyList_Check(a[1].ptr()))
        co_return co_await vx::Call().kw("queries", a[1]).kw("query_filter", a[2]).kw("top_k", a[3]).kw("threshold", a[4]).extra(a[5]).method(a[0], "_retrieve_batch");
    co_return co_await vx::Call().kw("query", a[1]).kw("query_filter", a[2]).kw("top_k", a[3]).kw("threshold", a[4]).extra(a[5]).method(a[0], "_retrieve_single");
}

vx::Coro retrieve_single(vx::Args a) {
    // a: self, query, query_filter, top_k, threshold, kwargs
    vx::Local handle = vx::getattr(vx::getattr(a[0], "data_store"), "vector");
    vx::Local vector = co_await vx::Call().arg(a[1]).method(vx::getattr(handle, "em_invoker"), "invoke");
    vx::Local options = vx::Call().arg(a[3]).method(a[0], "_create_query_options");
    nb::object results = co_await vx::Call().kw("vector", vector).kw("filters", a[2]).kw("options", options).extra(a[5]).method(handle, "retrieve_by_vector");
    co_return vx::Call().arg(results).arg(a[4]).method(a[0], "_apply_threshold_filter");
}

vx::Coro retrieve_batch(vx::Args a) {
    // a: self, queries, kwargs
    co_return co_await vx::Call().kw("queries", a[1]).extra(a[2]).super_method(cls, a[0], "_retrieve_batch");
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.multimodal_vector_retriever", false) {
    m.attr("__doc__") = "Vector retrieval for text or media queries embedded by the store's embedding invoker.";
    bind_store_imports(m);
    m.attr("EMContent") = vx::import_from("vexo_inference.schema.type_alias", "EMContent");
    nb::object base = vx::import_from("vexo_retrieval.retriever.vector_retriever_v2", "VectorRetriever");
    m.attr("VectorRetriever") = base;
    m.attr("NOT_MULTIMODAL_ERROR") = "The data store is not multimodal. Use a multimodal data store and retry.";
    globals.bind(m);

    vx::ClassBody body("vexo_retrieval.retriever.multimodal_vector_retriever", "MultimodalVectorRetriever",
                       "Retrieves chunks for text or media queries through the store's embedding invoker.");
    body.def("__init__", {"self", "data_store"}, init)
        .def_static("_validate_store", {"data_store"}, validate_store,
                    "Refuse a store whose embedding invoker embeds no media.")
        .def("retrieve",
             {"self", "query", vx::arg("query_filter", nb::none()), vx::arg("top_k", nb::none()),
              vx::arg("threshold", nb::none()), vx::kwargs("kwargs")},
             retrieve, "Retrieve chunks for one query or for each query of a list.")
        .def("_retrieve_single",
             {"self", "query", vx::arg("query_filter", nb::none()), vx::arg("top_k", nb::none()),
              vx::arg("threshold", nb::none()), vx::kwargs("kwargs")},
             retrieve_single)
        .def("_retrieve_batch", {"self", "queries", vx::kwargs("kwargs")}, retrieve_batch);
    nb::object result = vx::make_class(body, nb::make_tuple(base));
    Py_XSETREF(cls, result.inc_ref().ptr());
    m.attr("MultimodalVectorRetriever") = result;
}
