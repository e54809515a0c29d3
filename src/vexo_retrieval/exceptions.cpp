// The error family: one abstract base and four coded errors, each also a
// built-in error so that existing handlers keep catching them.
#include "interop/interop.hpp"
#include "vexo_retrieval/utils/texts.hpp"

namespace nb = nanobind;
namespace texts = vexo_retrieval::utils::texts;

VX_MODULE("vexo_retrieval.exceptions") {
    m.attr("__doc__") = "Coded errors raised by the retrieval components.";
    vx::reexport(m, "vexo_core.exceptions", {"BaseError"});

    vx::ClassBody base_body(m, "BaseRetrievalError", "Base of every error raised by the retrieval components.");
    nb::dict abstract = vx::new_dict();
    abstract["abstract"] = true;
    nb::object base = vx::define_class(m, base_body, nb::make_tuple(m.attr("BaseError")), abstract);

    struct Coded {
        const char* name;
        PyObject* builtin;
        const char* code;
        vx::Template<0> default_message;
        const char* doc;
    };
    const Coded errors[] = {
        {"RetrievalNotImplementedError", PyExc_NotImplementedError, "VEXO-RTVL-NOT-IMPLEMENTED",
         texts::kNotImplementedDefault, "Raised when a retrieval component does not offer the requested operation."},
        {"RetrievalRuntimeError", PyExc_RuntimeError, "VEXO-RTVL-RUNTIME", texts::kRuntimeDefault,
         "Raised when a retrieval component fails to run."},
        {"RetrievalTypeError", PyExc_TypeError, "VEXO-RTVL-TYPE", texts::kTypeDefault,
         "Raised when a retrieval component receives a value of the wrong type."},
        {"RetrievalValueError", PyExc_ValueError, "VEXO-RTVL-VALIDATION", texts::kValueDefault,
         "Raised when a retrieval input or configuration is invalid."},
    };
    for (const Coded& e : errors) {
        vx::ClassBody body(m, e.name, e.doc);
        body.attr("code", nb::str(e.code)).attr("default_message", vx::message(e.default_message));
        vx::define_class(m, body, nb::make_tuple(base, nb::handle(e.builtin)));
    }
    vx::bind_coded(m);
}
