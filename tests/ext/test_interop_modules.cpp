// Probes of what a module's top level writes, for tests/test_interop_modules.py:
// type variables.
#include "probes.hpp"

namespace vexo_testing {

void define_modules_probes(nb::module_& m) {
    vx::type_var(m, "Item");
    vx::type_var(m, "Number", reinterpret_cast<PyObject*>(&PyFloat_Type));
}

}  // namespace vexo_testing
