// The Jina reranker's older error classes, kept so that handlers written
// against them still catch what the reranker raises.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/texts.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

// `__deprecated__`, as warnings.deprecated sets it, lets editors and type
// checkers flag the classes; nothing warns at run time.
nb::object define_error(nb::module_& m, const char* name, const char* doc, nb::str deprecated, nb::handle base) {
    vx::ClassBody body(m, name, doc);
    body.attr("__deprecated__", deprecated);
    return vx::define_class(m, body, nb::make_tuple(base));
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker._legacy_jina_errors") {
    m.attr("__doc__") =
        "Legacy error classes of the Jina reranker. Every error raised for a failed Jina response is also a "
        "`vexo_inference.exceptions.BaseInvokerError`; catch that family instead.";
    nb::object api = define_error(
        m, "JinaAPIError",
        "Base of the legacy Jina errors (deprecated).\n\nCatch `vexo_inference.exceptions.BaseInvokerError` instead: "
        "every error raised for a non-successful Jina response is also one.",
        vx::message(texts::kJinaAPIErrorDeprecated), nb::handle(PyExc_RuntimeError));
    define_error(m, "JinaServerError",
                 "A 5xx response of the Jina service, retryable (deprecated).\n\nCatch `ProviderInternalError` or "
                 "`ProviderOverloadedError` of `vexo_inference.exceptions` instead.",
                 vx::message(texts::kJinaServerErrorDeprecated), api);
    define_error(m, "JinaClientError",
                 "Any other non-successful response of the Jina service, mainly 4xx, not retryable (deprecated).\n\n"
                 "Catch `ProviderInvalidArgsError`, `ProviderAuthError`, `ModelNotFoundError` or "
                 "`ProviderRateLimitError` of `vexo_inference.exceptions` instead.",
                 vx::message(texts::kJinaClientErrorDeprecated), api);
}
