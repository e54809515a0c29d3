// The package root: the extension module itself. It exports the error family
// and installs the finder that creates every other module of the package.
#include "interop/interop.hpp"

namespace nb = nanobind;

NB_MODULE(vexo_retrieval, m) {
    m.attr("__doc__") = "Manages the retrieval of relevant information.";
    vx::install_module_finder(m);
    // Children are imported while the root is still initialising.
    nb::dict modules = nb::borrow<nb::dict>(vx::getattr(vx::import("sys"), "modules"));
    if (!modules.contains("vexo_retrieval")) modules["vexo_retrieval"] = m;

    nb::object exceptions = vx::import("vexo_retrieval.exceptions");
    static const char* names[] = {"BaseRetrievalError", "RetrievalNotImplementedError", "RetrievalRuntimeError",
                                  "RetrievalTypeError", "RetrievalValueError"};
    nb::list all;
    for (const char* name : names) {
        m.attr(name) = vx::getattr(exceptions, name);
        all.append(nb::str(name));
    }
    m.attr("__all__") = all;
}
