// Probes of the interop toolkit, built into the test extension `vexo_testing`
// (never into the library's extension): C++ functions, coroutines and classes
// that the host-side tests drive.
#pragma once

#include "interop/interop.hpp"

namespace vexo_testing {

namespace nb = nanobind;

// Appends "released" to a list when the frame that holds it goes, however it ends.
struct Release {
    nb::handle sink;  // an argument of the frame (or of a frame awaiting it), which outlives it
    ~Release() {
        PyObject* exc = PyErr_GetRaisedException();
        if (PyList_Append(sink.ptr(), nb::str("released").ptr()) < 0) PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
};

// Each probe source is named after the test file it serves (tests/ext/<stem>.cpp
// for tests/<stem>.py; bench_fusion.cpp for bench/fusion.py) and defines its
// probes on the module with one function, called by module.cpp in this order.
void define_modules_probes(nb::module_& m);
void define_coroutines_probes(nb::module_& m);
void define_errors_probes(nb::module_& m);
void define_build_time_probes(nb::module_& m);
void define_bench_fusion_probes(nb::module_& m);
void define_functions_probes(nb::module_& m);
void define_host_probes(nb::module_& m);  // after the functions' probes: reads their class Probe
void define_iteration_probes(nb::module_& m);
void define_held_probes(nb::module_& m);
void define_logging_probes(nb::module_& m);
void define_aio_probes(nb::module_& m);
void define_models_probes(nb::module_& m);

}  // namespace vexo_testing
