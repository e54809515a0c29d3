// The test extension's module: the toolkit's probes, on a toolkit linked in
// from the same library the installed extension links.
#include "probes.hpp"

namespace {

int exec_module(PyObject* m) {
    if (!nanobind::register_module(m)) return -1;
    try {
        nanobind::module_ module = nanobind::borrow<nanobind::module_>(m);
        module.attr("__doc__") = "Probes of the interop toolkit, for tests.";
        vexo_testing::define_modules_probes(module);
        vexo_testing::define_coroutines_probes(module);
        vexo_testing::define_errors_probes(module);
        vexo_testing::define_build_time_probes(module);
        vexo_testing::define_bench_fusion_probes(module);
        vexo_testing::define_functions_probes(module);
        vexo_testing::define_host_probes(module);
        vexo_testing::define_iteration_probes(module);
        vexo_testing::define_held_probes(module);
        vexo_testing::define_logging_probes(module);
        vexo_testing::define_aio_probes(module);
        vexo_testing::define_models_probes(module);
        return 0;
    } catch (...) {
        vx::set_python_error_from_current();
        return -1;
    }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vexo_testing", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vexo_testing(void) {
    return PyModuleDef_Init(&module_def);
}
