// What a module keeps for the process: references (vx::Kept) and its globals
// as a def reads them (vx::Globals).
#pragma once

#include "interop/names.hpp"

namespace vx {

namespace nb = nanobind;

// A module-level reference kept for the process (never released, so nothing is
// destroyed after finalization): the classes and functions a module keeps.
class Kept {
public:
    Kept& operator=(nb::handle h) {
        Py_XSETREF(p_, Py_XNewRef(h.ptr()));
        return *this;
    }
    nb::handle get() const { return p_; }
    operator nb::handle() const { return p_; }  // NOLINT: used as the object
    PyObject* ptr() const { return p_; }

private:
    PyObject* p_ = nullptr;
};

// A module's globals, read at call time as a def reads its globals (so a name
// rebound on the module is honoured). Kept for the process.
class Globals {
public:
    void bind(nb::module_& m) { Py_XSETREF(dict_, Py_NewRef(PyModule_GetDict(m.ptr()))); }
    nb::object operator[](Name name) const;

private:
    PyObject* dict_ = nullptr;
};

}  // namespace vx
