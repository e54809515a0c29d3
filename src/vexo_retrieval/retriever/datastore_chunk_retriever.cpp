// The chunk retriever over one data store: the store's type test, query options
// from top_k, and the score threshold.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

namespace nb = nanobind;

PyObject* cls = nullptr;  // DatastoreChunkRetriever
vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a[0], data_store = a[1];
    vx::Call().super_method(cls, self, "__init__");
    int ok = PyObject_IsInstance(data_store.ptr(), globals["BaseDataStore"].ptr());
    if (ok < 0) vx::throw_error_already_set();
    if (!ok) vx::raise(vx::coded(vx::Coded::Type), "The data store is invalid. Pass a valid data store and retry.");
    if (PyObject_SetAttr(self.ptr(), vx::intern("data_store"), data_store.ptr()) < 0) vx::throw_error_already_set();
    return nb::none();
}

nb::object apply_threshold_filter(vx::Args& a) {
    if (a[2].is_none()) return nb::borrow(a[1]);
    return vexo_retrieval::retriever::scored_at_least(a[1], a[2]);
}

nb::object create_query_options(vx::Args& a) {
    if (a[1].is_none()) return nb::none();
    return vx::Call().kw("limit", a[1])(globals["QueryOptions"]);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.datastore_chunk_retriever", false) {
    m.attr("__doc__") = "The chunk retriever over one data store.";
    nb::object chunk = vx::import_from("vexo_core.schema", "Chunk");
    m.attr("Chunk") = chunk;
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter", "QueryOptions"});
    m.attr("BaseDataStore") = vx::import_from("vexo_datastore.data_store.base", "BaseDataStore");
    m.attr("RetrievalTypeError") = vx::import_from("vexo_retrieval.exceptions", "RetrievalTypeError");
    nb::object base = vx::import_from("vexo_retrieval.retriever.retriever", "BaseRetriever");
    m.attr("BaseRetriever") = base;
    globals.bind(m);

    vx::ClassBody body("vexo_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever",
                       "A retriever of chunks from one data store.");
    body.def("__init__", {"self", "data_store"}, init)
        .def("_apply_threshold_filter", {"self", "results", "threshold"}, apply_threshold_filter,
             "The chunks whose score is present and at least the threshold; the list itself without a threshold.")
        .def("_create_query_options", {"self", "top_k"}, create_query_options,
             "QueryOptions limited to top_k, or None without top_k.");
    nb::object list_of_chunk = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type))[chunk];
    nb::object result = vx::make_class(body, nb::make_tuple(base[list_of_chunk]));
    Py_XSETREF(cls, result.inc_ref().ptr());
    m.attr("DatastoreChunkRetriever") = result;
}
