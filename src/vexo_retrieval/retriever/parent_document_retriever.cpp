// Child chunks found by vector search, replaced by the parent chunks they name,
// fetched by id from a parent store in one full-text call per query.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;

PyObject* cls = nullptr;  // ParentDocumentRetriever
vx::Globals globals;

nb::object init(vx::Args& a) {
    // a: self, child_data_store, parent_data_store, parent_metadata_field, blank_id_str_set, filter_key_id,
    //    parent_top_k
    nb::handle self = a[0], parent = a[2];
    vx::Call().arg(a[1]).super_method(cls, self, "__init__");
    int ok = PyObject_IsInstance(parent.ptr(), globals["BaseDataStore"].ptr());
    if (ok < 0) vx::throw_error_already_set();
    if (!ok)
        vx::raise(vx::coded(vx::Coded::Type), "The parent data store is invalid. Pass a valid data store and retry.");
    require_capability(parent, "FULLTEXT",
                       "`parent_data_store` must have fulltext capability registered. Registered capabilities: ");
    vx::setattr(self, "parent_data_store", parent);
    vx::setattr(self, "parent_metadata_field", a[3]);
    vx::setattr(self, "blank_id_str_set", a[4].is_none() ? globals["DEFAULT_BLANK_ID_STR_SET"] : nb::object(a[4]));
    vx::setattr(self, "filter_key_id", a[5]);
    vx::setattr(self, "parent_top_k", a[6]);
    return nb::none();
}

vx::Coro retrieve_single(vx::Args a) {
    // a: self, query, query_filter, top_k, threshold, kwargs
    nb::handle self = a[0];
    vx::Local options = vx::Call().arg(a[3]).method(self, "_create_query_options");
    vx::Local handle = vx::getattr(vx::getattr(self, "data_store"), "vector");
    vx::Local children =
        co_await vx::Call().kw("query", a[1]).kw("filters", a[2]).kw("options", options).extra(a[5]).method(handle, "retrieve");
    children = vx::Call().arg(children).arg(a[4]).method(self, "_apply_threshold_filter");
    if (!vx::truthy(children)) co_return nb::list();

    vx::Local extracted = vx::Call().arg(children).method(self, "_extract_parent_ids");
    vx::Local in_order = nb::steal(PySequence_GetItem(extracted.ptr(), 0));
    if (!in_order.is_valid()) vx::throw_error_already_set();
    vx::Local valid = nb::steal(PySequence_GetItem(extracted.ptr(), 1));
    if (!valid.is_valid()) vx::throw_error_already_set();
    if (!vx::truthy(valid)) co_return children.object();

    nb::object parents = co_await vx::Call().arg(valid).method(self, "_retrieve_parent_chunks_map");
    nb::object result = vx::Call().arg(children).arg(in_order).arg(parents).method(self, "_build_result_chunks");
    nb::object top = vx::getattr(self, "parent_top_k");
    if (top.is_none()) co_return result;
    nb::object cut = nb::steal(PySlice_New(nullptr, top.ptr(), nullptr));
    if (!cut.is_valid()) vx::throw_error_already_set();
    PyObject* head = PyObject_GetItem(result.ptr(), cut.ptr());
    if (!head) vx::throw_error_already_set();
    co_return nb::steal(head);
}

nb::object extract_parent_ids(vx::Args& a) {
    nb::handle self = a[0];
    nb::object field = vx::getattr(self, "parent_metadata_field");
    nb::list in_order;
    nb::object valid = nb::steal(PySet_New(nullptr));
    vx::for_each(a[1], [&](nb::handle chunk) {
        nb::object value = vx::Call().arg(field).method(vx::getattr(chunk, "metadata"), "get");
        if (vx::truthy(vx::Call().arg(value).method(self, "_is_valid_parent_id"))) {
            in_order.append(value);
            if (PySet_Add(valid.ptr(), value.ptr()) < 0) vx::throw_error_already_set();
        } else {
            in_order.append(nb::none());
        }
    });
    return nb::make_tuple(in_order, valid);
}

vx::Coro retrieve_parent_chunks_map(vx::Args a) {
    nb::handle self = a[0];
    vx::Local ids = nb::steal(PySequence_List(a[1].ptr()));
    if (!ids.is_valid()) vx::throw_error_already_set();
    vx::Local id_filter = vx::Call().arg(vx::getattr(self, "filter_key_id")).arg(ids)(globals["in_"]);
    // As many results as ids: the store's default limit must not drop parents.
    vx::Local options = vx::Call().kw("limit", nb::int_(PyList_GET_SIZE(ids.ptr())))(globals["QueryOptions"]);
    vx::Local handle = vx::getattr(vx::getattr(self, "parent_data_store"), "fulltext");
    nb::object parents = co_await vx::Call().kw("filters", id_filter).kw("options", options).method(handle, "retrieve");
    nb::dict by_id;
    vx::for_each(parents, [&](nb::handle chunk) { by_id[vx::getattr(chunk, "id")] = chunk; });
    co_return by_id;
}

nb::object build_result_chunks(vx::Args& a) {
    nb::handle children = a[1], in_order = a[2], parents = a[3];
    nb::object pairs = vx::Call().arg(children).arg(in_order).kw("strict", Py_True)(vx::builtin("zip"));
    nb::list result;
    nb::object emitted_parents = nb::steal(PySet_New(nullptr));
    nb::object emitted_children = nb::steal(PySet_New(nullptr));
    vx::for_each(pairs, [&](nb::handle pair) {
        if (!PyTuple_CheckExact(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            vx::raise(PyExc_RuntimeError, "zip() gave something other than pairs");
        nb::handle chunk = PyTuple_GET_ITEM(pair.ptr(), 0);
        nb::handle parent_id = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (vx::truthy(parent_id) && vx::contains(parents, parent_id) && !vx::contains(emitted_parents, parent_id)) {
            PyObject* parent = PyObject_GetItem(parents.ptr(), parent_id.ptr());
            if (!parent) vx::throw_error_already_set();
            result.append(nb::steal(parent));
            if (PySet_Add(emitted_parents.ptr(), parent_id.ptr()) < 0) vx::throw_error_already_set();
            return;
        }
        if (vx::contains(emitted_parents, parent_id)) return;
        nb::object child_id = vx::getattr(chunk, "id");
        if (vx::contains(emitted_children, child_id)) return;
        result.append(chunk);
        if (PySet_Add(emitted_children.ptr(), child_id.ptr()) < 0) vx::throw_error_already_set();
    });
    return result;
}

nb::object is_valid_parent_id(vx::Args& a) {
    nb::handle value = a[1];
    if (!PyUnicode_Check(value.ptr())) return nb::bool_(false);
    return nb::bool_(!vx::contains(vx::getattr(a[0], "blank_id_str_set"), value));
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.parent_document_retriever", false) {
    m.attr("__doc__") = "Retrieval of parent chunks through their children's vector matches.";
    bind_store_imports(m);
    m.attr("in_") = vx::import_from("vexo_datastore.core.filters", "in_");
    m.attr("QueryOptions") = vx::import_from("vexo_datastore.core.filters.schema", "QueryOptions");
    m.attr("RetrievalTypeError") = vx::import_from("vexo_retrieval.exceptions", "RetrievalTypeError");
    nb::object base = vx::import_from("vexo_retrieval.retriever.vector_retriever_v2", "VectorRetriever");
    m.attr("VectorRetriever") = base;
    nb::str field("parent_chunk"), key("_id");
    m.attr("DEFAULT_PARENT_METADATA_FIELD") = field;
    nb::object blanks = nb::steal(PySet_New(nb::make_tuple("", " ", "-").ptr()));
    m.attr("DEFAULT_BLANK_ID_STR_SET") = blanks;
    m.attr("DEFAULT_FILTER_KEY_ID") = key;
    globals.bind(m);

    vx::ClassBody body("vexo_retrieval.retriever.parent_document_retriever", "ParentDocumentRetriever",
                       "Finds child chunks by vector search and returns the parent chunks they name.");
    body.def("__init__",
             {"self", "child_data_store", "parent_data_store", vx::arg("parent_metadata_field", field),
              vx::arg("blank_id_str_set", nb::none()), vx::arg("filter_key_id", key), vx::arg("parent_top_k", nb::none())},
             init)
        .def("_retrieve_single",
             {"self", vx::arg("query", nb::none()), vx::arg("query_filter", nb::none()), vx::arg("top_k", nb::none()),
              vx::arg("threshold", nb::none()), vx::kwargs("kwargs")},
             retrieve_single)
        .def("_extract_parent_ids", {"self", "child_chunks"}, extract_parent_ids)
        .def("_retrieve_parent_chunks_map", {"self", "parent_ids"}, retrieve_parent_chunks_map)
        .def("_build_result_chunks", {"self", "child_chunks", "parent_ids_in_order", "parent_chunk_map"},
             build_result_chunks)
        .def("_is_valid_parent_id", {"self", "parent_id"}, is_valid_parent_id);
    nb::object result = vx::make_class(body, nb::make_tuple(base));
    Py_XSETREF(cls, result.inc_ref().ptr());
    m.attr("ParentDocumentRetriever") = result;
}
