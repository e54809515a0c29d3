// The package root: the extension module itself. It exports the error family
// and installs the finder that creates every other module of the package.
#include "interop/interop.hpp"

namespace nb = nanobind;

namespace {

void init_root(nb::module_ m) {
    m.attr("__doc__") = "Manages the retrieval of relevant information.";
    vx::builtin("len");  // the interpreter's built-ins are taken now, before anything can rebind them
    vx::install_module_finder(m);
    vx::park_threads_ended_at_exit();
    // Children are imported while the root is still initialising.
    nb::dict modules = nb::borrow<nb::dict>(vx::import_from("sys", "modules"));
    if (!modules.contains("vexo_retrieval")) modules["vexo_retrieval"] = m;

    vx::reexport_all(m, "vexo_retrieval.exceptions",
                     {"BaseRetrievalError", "RetrievalNotImplementedError", "RetrievalRuntimeError",
                      "RetrievalTypeError", "RetrievalValueError"});
}

// Errors leave the root's init as they are (a missing core library is the
// interpreter's ModuleNotFoundError), as they would from a package __init__.
// The package keeps process-wide state made from its first importer's objects,
// so only the main interpreter may load it: the module slot below refuses
// isolated subinterpreters only, not those sharing the main one's GIL.
int exec_root(PyObject* m) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module vexo_retrieval does not support loading in subinterpreters");
        return -1;
    }
    if (!nb::register_module(m)) return -1;
    try {
        init_root(nb::borrow<nb::module_>(m));
        return 0;
    } catch (...) {
        vx::set_python_error_from_current();
        return -1;
    }
}

PyModuleDef_Slot root_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_root)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef root_def = {
    PyModuleDef_HEAD_INIT, "vexo_retrieval", nullptr, 0, nullptr, root_slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vexo_retrieval(void) {
    return PyModuleDef_Init(&root_def);
}
