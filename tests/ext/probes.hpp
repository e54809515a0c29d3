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

// Functions, coroutines, classes and host operations of the toolkit.
void define_probes(nb::module_& m);
// The async building blocks.
void define_aio_probes(nb::module_& m);
// The pydantic model builder.
void define_model_probes(nb::module_& m);

}  // namespace vexo_testing
