// Probes of what a module's top level writes, for tests/test_interop_modules.py:
// type variables and a package's re-exports.
#include "probes.hpp"

namespace vexo_testing {

namespace {

// A package's re-exports, into `module`: two that __all__ lists and, between
// them, one it leaves out.
nb::object reexport_into(vx::Args& a) {
    nb::module_ m = nb::borrow<nb::module_>(a["module"]);
    vx::reexport_all(m, "json", {"dumps", "loads"});
    vx::reexport(m, "json", {"JSONDecoder"});
    vx::reexport_all(m, "os.path", {"join"});
    return nb::none();
}

}  // namespace

void define_modules_probes(nb::module_& m) {
    vx::type_var(m, "Item");
    vx::type_var(m, "Number", reinterpret_cast<PyObject*>(&PyFloat_Type));
    vx::def(m, "reexport_into", {"module"}, reexport_into);
}

}  // namespace vexo_testing
