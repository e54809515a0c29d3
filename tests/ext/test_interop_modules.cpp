// Probes of what a module's top level writes, for tests/test_interop_modules.py:
// type variables, a package's re-exports, names imported under another name.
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
    vx::def(m, "reexport_into", {"module"}, reexport_into);
}

}  // namespace vexo_testing
