// What the graph retrievers share: the refusal of a return type, keyword and
// count helpers.
#pragma once

#include "interop/interop.hpp"

namespace vexo_retrieval::graph {

namespace nb = nanobind;

// RetrievalValueError "Invalid return type: <value>. Use a supported return type and retry."
[[noreturn]] inline void refuse_return_type(nb::handle value) {
    vx::raise(vx::Coded::Value, vx::message({"Invalid return type: ", value, ". Use a supported return type and retry."}));
}

// kwargs[name] when the caller gave it (even as None), else `fallback`.
inline nb::object kwarg_or(nb::handle kwargs, const char* name, nb::object fallback) {
    PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), vx::intern(name));
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) vx::throw_error_already_set();
    return fallback;
}

// list(items)[:count], or a new empty list when `items` is empty or None.
inline nb::object first(nb::handle items, nb::handle count) {
    if (items.is_none() || !vx::truthy(items)) return nb::list();
    PyObject* all = PySequence_List(items.ptr());
    if (!all) vx::throw_error_already_set();
    nb::object list = nb::steal(all);
    PyObject* cut = PySlice_New(nullptr, count.ptr(), nullptr);
    if (!cut) vx::throw_error_already_set();
    return vx::getitem(list, nb::steal(cut));
}

// metadata[key] = record.<key>.isoformat() when the record has the attribute set.
inline void set_iso_time(nb::dict& metadata, nb::handle record, const char* key) {
    nb::object value = vx::getattr_optional(record, key);
    if (value.is_valid() && !value.is_none()) metadata[key] = vx::getattr(value, "isoformat")();
}

// RetrievalValueError when `params` is a dict holding a non-empty "filters":
// the back-end cannot apply it, and results without it could show what the
// filter was meant to hide.
inline void refuse_filters(nb::handle params, const char* backend) {
    if (!PyDict_Check(params.ptr())) return;
    PyObject* filters = PyDict_GetItemWithError(params.ptr(), vx::intern("filters"));
    if (!filters) {
        if (PyErr_Occurred()) vx::throw_error_already_set();
        return;
    }
    if (!vx::truthy(filters)) return;
    vx::raise(vx::Coded::Value,
              vx::message({"The ", backend, " graph retriever cannot apply \"filters\". Remove \"filters\" from "
                           "retrieval_params, or filter the results yourself, and retry."}));
}

}  // namespace vexo_retrieval::graph
