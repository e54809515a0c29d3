// Probes of functions and classes of ours, for tests/test_interop_functions.py:
// docstrings composed from the parameters' docs, and the class Probe, whose
// methods bind, dispatch their hooks through the instance and declare
// overloads.
#include "probes.hpp"

namespace vexo_testing {

namespace {

nb::object probe_returns_none(vx::Args&) { return nb::none(); }

nb::object probe_bind(vx::Args& a) {
    nb::dict out = vx::new_dict();
    out["self"] = a["self"];
    out["a"] = a["a"];
    out["b"] = a["b"];
    out["args"] = a["args"];
    out["c"] = a["c"];
    out["d"] = a["d"];
    out["kwargs"] = a["kwargs"];
    return out;
}

// Awaits the instance's `_hook`, looked up at call time.
vx::Coro probe_run(vx::Args a) { co_return co_await vx::Call().arg(a["value"]).method(a["self"], "_hook"); }

vx::Coro probe_hook(vx::Args a) { co_return a["value"] * nb::int_(2); }

nb::object probe_static_hook(vx::Args& a) { return a["value"]; }

}  // namespace

void define_functions_probes(nb::module_& m) {
    // Docstrings composed from the parameters' own docs.
    vx::def(m, "documented",
            {vx::arg("query").ann("str").doc("The text to look for."), "undocumented",
             vx::arg("top_k", 5)
                 .ann("int")
                 .doc("How many results to keep, at least 1; the words of a long explanation wrap onto "
                      "further lines, each indented under the parameter's name. Defaults to 5."),
             vx::varargs("items").doc("Extra items, kept in order."),
             vx::kwonly("mode", "fast").doc("One of:\n- \"fast\": skip the check;\n- \"safe\": check first."),
             vx::kwargs("options").doc("Passed on to the store."), vx::returns("list[str]").doc("The texts found.")},
            probe_returns_none, "Search for the query.\n\nA second paragraph of the summary.");
    vx::def(m, "documented_args_only", {vx::arg("x").doc("A value.")}, probe_returns_none);
    vx::def(m, "summary_only", {"x"}, probe_returns_none, "Only a summary.");
    vx::def(m, "no_doc", {"x"}, probe_returns_none);

    vx::ClassBody body(m, "Probe", "A class of C++ methods on a Python base.");
    body.def("bind",
             {"self", "a", vx::arg("b", 2), vx::varargs("args"), vx::kwonly("c"), vx::kwonly("d", 4),
              vx::kwargs("kwargs")},
             probe_bind)
        .def("run", {"self", "value"}, probe_run)
        .def("_hook", {"self", "value"}, probe_hook)
        .def_static("_static_hook", {"value"}, probe_static_hook);
    nb::object component = vx::import_from("vexo_core.schema", "Component");
    m.attr("Probe") = vx::make_class(body, nb::make_tuple(component));
    // Two typed shapes of one method: a str gives an int, a list of str a list.
    vx::declare_overloads(
        vx::getattr(m.attr("Probe"), "run"),
        {{"self", vx::arg("value").ann("str"), vx::returns("int")},
         {"self", vx::arg("value").ann("list[str]"), vx::kwonly("flag", false).ann("bool"), vx::returns("list[int]")}});
}

}  // namespace vexo_testing
