// Merges the metadata of a group of chunks key by key: each key's values, in
// group order, go to that key's merger function.
#include "interop/interop.hpp"
#include "vexo_retrieval/chunk_processor/common.hpp"

namespace vexo_retrieval::chunk_processor {

namespace {

constexpr const char* kModule = "vexo_retrieval.chunk_processor.chunk_metadata_merger";

vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a[0];
    nb::object merger_map = a[1];
    if (merger_map.is_none()) {
        // The neighbour keys are read from the core library on every construction.
        nb::object keys = globals["DefaultChunkMetadata"];
        nb::dict map;
        map[vx::getattr(keys, "PREV_CHUNK_ID")] = globals["pick_first"];
        map[vx::getattr(keys, "NEXT_CHUNK_ID")] = globals["pick_last"];
        merger_map = map;
    }
    nb::object default_merger = a[2].is_none() ? globals["pick_first"] : a[2];
    if (PyObject_SetAttr(self.ptr(), vx::intern("merger_map"), merger_map.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), vx::intern("default_merger"), default_merger.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), vx::intern("retained_keys"), a[3].ptr()) < 0)
        vx::throw_error_already_set();
    return nb::none();
}

nb::object item(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        vx::throw_error_already_set();
    }
    PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) vx::throw_error_already_set();
    return nb::steal(v);
}

nb::object merge(vx::Args& a) {
    nb::handle self = a[0];
    nb::handle metadatas = a[1];
    if (!vx::truthy(metadatas)) return nb::dict();
    nb::object keys = vx::getattr(self, "_get_retained_keys")(metadatas);
    nb::dict result;
    vx::for_each(keys, [&](nb::handle key) {
        nb::list values;
        vx::for_each(metadatas, [&](nb::handle metadata) { values.append(item(metadata, key)); });
        nb::object merger = mapping_get(vx::getattr(self, "merger_map"), key, vx::getattr(self, "default_merger"));
        result[key] = vx::call1(merger, values);
    });
    return result;
}

nb::object get_retained_keys(vx::Args& a) {
    nb::handle self = a[0];
    nb::object common;
    vx::for_each(a[1], [&](nb::handle metadata) {
        nb::object keys = PyDict_CheckExact(metadata.ptr()) ? nb::borrow(metadata) : vx::getattr(metadata, "keys")();
        PyObject* set = PySet_New(keys.ptr());
        if (!set) vx::throw_error_already_set();
        nb::object s = nb::steal(set);
        if (!common.is_valid()) {
            common = s;
            return;
        }
        PyObject* both = PyNumber_InPlaceAnd(common.ptr(), s.ptr());
        if (!both) vx::throw_error_already_set();
        common = nb::steal(both);
    });
    if (!common.is_valid()) common = nb::steal(PySet_New(nullptr));
    nb::object retained = vx::getattr(self, "retained_keys");
    if (retained.is_none()) return common;
    PyObject* diff = PyNumber_Subtract(retained.ptr(), common.ptr());
    if (!diff) vx::throw_error_already_set();
    nb::object missing = nb::steal(diff);
    if (vx::truthy(missing))
        vx::raise(globals["RetrievalValueError"],
                  vx::message({"The following keys are missing in the metadata: ", missing,
                               ". Add the missing keys to the chunk metadata and retry."}));
    return retained;
}

}  // namespace

}  // namespace vexo_retrieval::chunk_processor

VX_MODULE("vexo_retrieval.chunk_processor.chunk_metadata_merger", false) {
    using namespace vexo_retrieval::chunk_processor;
    m.attr("__doc__") = "Key-by-key merging of the metadata of a group of chunks.";
    vx::reexport(m, "vexo_core.constants", {"DefaultChunkMetadata"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.chunk_processor.mergers", {"pick_first", "pick_last"});
    globals.bind(m);

    vx::ClassBody body(kModule, "ChunkMetadataMerger",
                       "Merges metadata dictionaries key by key with a merger function per key.");
    body.def("__init__",
             {"self", vx::arg("merger_func_map", nb::none()), vx::arg("default_merger_func", nb::none()),
              vx::arg("retained_keys", nb::none())},
             init)
        .def("merge", {"self", "metadatas"}, merge,
             "One dictionary from a list of metadata dictionaries, merged key by key.")
        .def("_get_retained_keys", {"self", "metadatas"}, get_retained_keys,
             "The keys to merge: the retained keys, or every key that all dictionaries hold.");
    m.attr("ChunkMetadataMerger") = vx::make_class(body, nb::make_tuple());
}
