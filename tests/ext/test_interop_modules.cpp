// Probes of what a module's top level writes, for tests/test_interop_modules.py:
// type variables, names imported under another name.
#include "probes.hpp"

namespace vexo_testing {

namespace {

// `from os.path import join as path_join` in the given module's top level.
nb::object probe_reexport_as(vx::Args& a) {
    nb::module_ module = nb::borrow<nb::module_>(a["module"]);
    vx::reexport_as(module, "os.path", "join", "path_join");
    return nb::none();
}
// The same with a name os.path lacks.
nb::object probe_reexport_missing_as(vx::Args& a) {
    nb::module_ module = nb::borrow<nb::module_>(a["module"]);
    vx::reexport_as(module, "os.path", "no_such_name", "anything");
    return nb::none();
}
nb::object probe_recorded_aliases(vx::Args& a) { return vx::recorded_aliases(nb::str(a["name"]).c_str()); }

}  // namespace

void define_modules_probes(nb::module_& m) {
    vx::def(m, "reexport_as", {"module"}, probe_reexport_as);
    vx::def(m, "reexport_missing_as", {"module"}, probe_reexport_missing_as);
    vx::def(m, "recorded_aliases", {"name"}, probe_recorded_aliases);
    vx::type_var(m, "Item");
    vx::type_var(m, "Number", reinterpret_cast<PyObject*>(&PyFloat_Type));
}

}  // namespace vexo_testing
