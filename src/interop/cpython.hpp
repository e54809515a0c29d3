// What the toolkit takes from CPython 3.13 beyond its lasting interface, all
// in this file: moving to another version of the interpreter means porting
// these functions (and widening requires-python in pyproject.toml).
//
//  - PyThreadState::c_recursion_remaining, the C recursion budget in the units
//    of Py_C_RECURSION_LIMIT: driving a coroutine spends it as the
//    interpreter's own C calls do, and Py_TRASHCAN_BEGIN (which spends one unit
//    itself) defers a deallocation when little of it is left. Later versions
//    measure the C stack instead.
//  - PyThreadState::coroutine_origin_tracking_depth, the depth set by
//    sys.set_coroutine_origin_tracking_depth, read on every coroutine made.
//  - PyGetSetDescrObject::d_getset of the native coroutine type: the C getter
//    behind its cr_await, called directly on every await of a native coroutine.
//  - PyGen_GetCode and PyCodeObject::co_flags: a generator of a
//    @types.coroutine function, which `await` drives as it is.
//  - PyCode_NewEmpty and PyFrame_New (the unstable, CPython-only frame API): a
//    frame object that runs nothing, standing for a coroutine in cr_frame.
//  - _PyType_LookupRef: an attribute as a class's method resolution order
//    holds it, through the interpreter's per-class cache (the first step of
//    its own attribute lookup). A miss of the cache compares the name with the
//    keys of the classes' dicts, which runs host code for a key of a str
//    subclass with its own __eq__, as the interpreter's own look-up does.
//  - PyTypeObject::tp_version_tag: the version the interpreter gives a class
//    (0: none) and renews whenever the class or one of its bases changes, on
//    which that cache relies.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error \
    "vexo_retrieval's interop toolkit is written against CPython 3.13's internals: port src/interop/cpython.hpp first"
#endif

#include <frameobject.h>

namespace vx::cpython {

// The thread's C recursion budget left, in the interpreter's units.
inline int c_budget_left(PyThreadState* ts) noexcept { return ts->c_recursion_remaining; }
inline void spend_c_budget(PyThreadState* ts, int units) noexcept { ts->c_recursion_remaining -= units; }
inline void refund_c_budget(PyThreadState* ts, int units) noexcept { ts->c_recursion_remaining += units; }

// How many frames of its caller a new coroutine records as cr_origin (0: none).
inline int coroutine_origin_tracking_depth(PyThreadState* ts) noexcept { return ts->coroutine_origin_tracking_depth; }

// The C getter of the native coroutine type's attribute `name`; null with an
// error set when it has no such getter.
inline getter native_coroutine_getter(const char* name) {
    PyObject* dict = PyType_GetDict(&PyCoro_Type);
    if (!dict) return nullptr;
    PyObject* descr = nullptr;
    PyDict_GetItemStringRef(dict, name, &descr);  // null, with an error set only when the lookup failed
    Py_DECREF(dict);
    getter get = nullptr;
    if (descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type))
        get = reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get;
    Py_XDECREF(descr);
    if (!get && !PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "the coroutine type has no getter %s", name);
    return get;
}

// A generator made by a @types.coroutine function (CO_ITERABLE_COROUTINE):
// `await` takes it as its own iterator.
inline bool is_iterable_coroutine(PyObject* o) noexcept {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

// Whether the running Python frame is one of such a generator: the only code
// whose `yield from` may take a coroutine.
inline bool running_iterable_coroutine() noexcept {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (!frame) return false;
    PyCodeObject* code = PyFrame_GetCode(frame);
    bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

// A new frame object named `name` in `filename`, without a caller, that runs
// nothing; null with an error set on failure.
inline PyObject* new_named_frame(const char* filename, const char* name) {
    PyCodeObject* code = PyCode_NewEmpty(filename, name, 0);
    if (!code) return nullptr;
    PyObject* globals = PyDict_New();
    if (!globals) {
        Py_DECREF(code);
        return nullptr;
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);
    Py_DECREF(globals);
    return reinterpret_cast<PyObject*>(frame);
}

// The attribute `name` (a str) as the first class of type's __mro__ that has
// it holds it, a new reference; null, with no error set, when none has it.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_LookupRef(type, name); }

// The class's current version, or 0 when it has none: a class that keeps its
// version holds the same attributes throughout its __mro__.
inline unsigned int type_version(PyTypeObject* type) noexcept { return type->tp_version_tag; }

}  // namespace vx::cpython
