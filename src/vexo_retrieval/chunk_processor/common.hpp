// Small host-call helpers shared by the chunk-processor modules.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "interop/interop.hpp"

namespace vexo_retrieval::chunk_processor {

namespace nb = nanobind;

// callable(name=value, ...), keywords in the order given.
inline nb::object call_with_keywords(nb::handle callable, std::initializer_list<const char*> names,
                                     std::initializer_list<nb::handle> values) {
    constexpr std::size_t kMax = 8;
    PyObject* args[kMax + 1];
    PyObject* kwnames = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!kwnames) vx::throw_error_already_set();
    nb::object hold = nb::steal(kwnames);
    std::size_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(kwnames, static_cast<Py_ssize_t>(i++), Py_NewRef(vx::intern(name)));
    i = 0;
    for (nb::handle v : values) args[1 + i++] = v.ptr();
    PyObject* r = PyObject_Vectorcall(callable.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

// callable(arg)
inline nb::object call1(nb::handle callable, nb::handle arg) {
    PyObject* r = PyObject_CallOneArg(callable.ptr(), arg.ptr());
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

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

// `key in container`, with the host's errors.
inline bool contains(nb::handle container, nb::handle key) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) vx::throw_error_already_set();
    return r == 1;
}

inline bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) vx::throw_error_already_set();
    return r == 1;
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
