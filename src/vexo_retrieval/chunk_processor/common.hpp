// Small host-call helpers shared by the chunk-processor modules.
#pragma once

#include "interop/interop.hpp"

namespace vexo_retrieval::chunk_processor {

namespace nb = nanobind;

// mapping.get(key, fallback): exact dicts directly, anything else through its own `get`.
inline nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) vx::throw_error_already_set();
        return nb::borrow(fallback);
    }
    PyObject* r = PyObject_CallMethodObjArgs(mapping.ptr(), vx::intern("get"), key.ptr(), fallback.ptr(), nullptr);
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

// Whether self.<name> is still the method `ours`, not an override of a
// subclass or an attribute set on the instance.
inline bool is_own_method(nb::handle self, const char* name, PyObject* ours) {
    PyObject* bound = PyObject_GetAttr(self.ptr(), vx::intern(name));
    if (!bound) vx::throw_error_already_set();
    bool same = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == ours && PyMethod_GET_SELF(bound) == self.ptr();
    Py_DECREF(bound);
    return same;
}

}  // namespace vexo_retrieval::chunk_processor
