// Turns a failed response of the Jina rerank service into a provider error of
// the model library that is also the legacy Jina error fitting its status, so
// that handlers of either family catch it. The combined classes are made on
// first use and kept for the process.
#include <string>

#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/texts.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

constexpr const char* kModule = "vexo_retrieval.reranker.jina_error_extractor";

vx::Globals globals;

// _get_compat_error(legacy_error, error_factory): one class per pair, made once.
nb::object get_compat_error(vx::Args& a) {
    nb::handle legacy = a["legacy_error"], factory = a["error_factory"];
    nb::object cache = globals["_COMPAT_ERRORS"];
    nb::object key = nb::make_tuple(legacy, factory);
    if (!vx::contains(cache, key)) {
        nb::str name = vx::message(texts::kJinaCompatName, vx::getattr(factory, "__name__"));
        vx::ClassBody body(kModule, vx::utf8(name));
        nb::object combined = vx::make_class(body, nb::make_tuple(factory, legacy));
        // Making the class runs host code (__init_subclass__), where another
        // thread may store the pair first: the class stored first stays the one.
        nb::object kept = vx::Call().arg(key).arg(combined).method(cache, "setdefault");
        // No module attribute names the class, so pickle could not find it by
        // name: its errors copy and pickle through the pair instead.
        vx::Call().arg(kept).arg(globals["_reduce_compat_error"])(vx::import_from("copyreg", "pickle"));
        return kept;
    }
    return vx::getitem(cache, key);
}

// _reduce_compat_error(error): how pickle and copy make a combined error again:
// its class from the pair of its bases, built with the provider error's keywords.
nb::object reduce_compat_error(vx::Args& a) {
    nb::handle error = a["error"];
    nb::object bases = vx::getattr(error.type(), "__bases__");
    return nb::make_tuple(globals["_rebuild_compat_error"],
                          nb::make_tuple(vx::getitem(bases, nb::int_(1)), vx::getitem(bases, nb::int_(0)),
                                         vx::getattr(error, "message"), vx::getattr(error, "class_name"),
                                         vx::getattr(error, "debug_info"), vx::getattr(error, "error")));
}

// The pair's combined class, as _get_compat_error gives it.
nb::object combined_class(nb::handle legacy, nb::handle factory) {
    return vx::Call().arg(legacy).arg(factory)(globals["_get_compat_error"]);
}

// An instance of a combined class, made with the provider error's keywords.
nb::object compat_error(nb::handle combined, nb::handle message, nb::handle class_name, nb::handle debug_info,
                        nb::handle error) {
    return vx::Call()
        .kw("message", message)
        .kw("class_name", class_name)
        .kw("debug_info", debug_info)
        .kw("error", error)(combined);
}

// _rebuild_compat_error(legacy_error, error_factory, message, class_name, debug_info, error)
nb::object rebuild_compat_error(vx::Args& a) {
    return compat_error(combined_class(a["legacy_error"], a["error_factory"]), a["message"], a["class_name"],
                        a["debug_info"], a["error"]);
}

// _build_error(self, error_factory, error, class_name, debug_info): an instance
// of the provider class combined with JinaServerError (5xx) or JinaClientError.
nb::object build_error(vx::Args& a) {
    nb::handle self = a["self"], error = a["error"];
    nb::object status = vx::Call().arg(error).method(self, "_extract_status_code");
    nb::object body = vx::getattr(error, "message", nb::str(""));
    bool server = !status.is_none() && vx::compare(globals["HTTP_SERVER_ERROR_MIN"], status, Py_LE) &&
                  vx::compare(status, globals["HTTP_SERVER_ERROR_MAX"], Py_LT);
    nb::object legacy = server ? globals["JinaServerError"] : globals["JinaClientError"];
    nb::object combined = combined_class(legacy, a["error_factory"]);
    nb::object detail = vx::call1(vx::builtin("dict"), a["debug_info"]);
    detail["status_code"] = status;
    detail["response_detail"] = body;
    return compat_error(combined, vx::message(texts::kJinaStatus, status, body), a["class_name"], detail, error);
}

nb::object translator_init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::setattr(self, "_strategy", vx::Call()(globals["JinaCompatExtractionStrategy"]));
    vx::setattr(self, "_class_name", a["class_name"]);
    return nb::none();
}

// __call__(self, error): the typed error for a response error other than 200,
// otherwise the error itself.
nb::object translate(vx::Args& a) {
    nb::handle self = a["self"], error = a["error"];
    nb::object response_error = vx::getattr(globals["aiohttp"], "ClientResponseError");
    if (vx::isinstance(error, response_error) &&
        vx::compare(vx::getattr(error, "status"), vx::getattr(globals["HTTPStatus"], "OK"), Py_NE))
        return vx::Call()
            .arg(error)
            .arg(vx::getattr(self, "_class_name"))
            .method(vx::getattr(self, "_strategy"), "parse");
    return nb::borrow(error);
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.jina_error_extractor") {
    m.attr("__doc__") =
        "Translation of the Jina rerank service's failed responses into provider errors that are also legacy Jina "
        "errors.";
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "typing", {"ClassVar"});
    vx::reexport(m, "http", {"HTTPStatus"});
    m.attr("aiohttp") = vx::import("aiohttp");
    vx::reexport(m, "vexo_inference.exceptions.exceptions", {"BaseInvokerError", "InvokerRuntimeError"});
    vx::reexport(m, "vexo_inference.exceptions.extractor_strategy.extractor_strategy", {"ErrorFactory"});
    vx::reexport(m, "vexo_inference.exceptions.extractor_strategy.jina_strategy",
                 {"HTTP_SERVER_ERROR_MAX", "HTTP_SERVER_ERROR_MIN", "JinaExtractionStrategy"});
    vx::reexport(m, "vexo_retrieval.reranker._legacy_jina_errors",
                 {"JinaAPIError", "JinaClientError", "JinaServerError"});
    globals.bind(m);

    m.attr("_COMPAT_ERRORS") = vx::new_dict();
    nb::dict annotations = vx::new_dict();
    annotations["_COMPAT_ERRORS"] = nb::str("dict[tuple[type[JinaAPIError], ErrorFactory], ErrorFactory]");
    m.attr("__annotations__") = annotations;

    vx::Param factory = vx::arg("error_factory").ann("ErrorFactory").doc("The provider error class.");
    vx::def(m, "_get_compat_error",
            {vx::arg("legacy_error").ann("type[JinaAPIError]").doc("JinaServerError or JinaClientError."), factory,
             vx::returns("ErrorFactory").doc("The same class object every time for the same pair.")},
            get_compat_error, "The provider error class combined with a legacy Jina class, made once per pair.");
    vx::def(m, "_reduce_compat_error",
            {vx::arg("error").ann("BaseInvokerError").doc("An instance of a combined class."),
             vx::returns("tuple[Any, ...]").doc("_rebuild_compat_error and its arguments.")},
            reduce_compat_error,
            "How copy and pickle make a combined error again, registered for each combined class.");
    vx::def(m, "_rebuild_compat_error",
            {vx::arg("legacy_error").ann("type[JinaAPIError]").doc("JinaServerError or JinaClientError."), factory,
             vx::arg("message").ann("str").doc("The error's message."),
             vx::arg("class_name").ann("str | None").doc("The class reported as having raised the error."),
             vx::arg("debug_info").ann("dict[str, Any]").doc("The error's details."),
             vx::arg("error").ann("BaseException | None").doc("The raw error it was made from."),
             vx::returns("BaseInvokerError").doc("An instance of the pair's combined class.")},
            rebuild_compat_error, "A combined error made again from the pair of its classes and its fields.");

    vx::ClassBody strategy(m, "JinaCompatExtractionStrategy",
                           "Jina extraction whose errors are also the legacy Jina error of their status.");
    strategy.annotate("default_error_factory", "ClassVar[ErrorFactory]")
        .attr("default_error_factory", globals["InvokerRuntimeError"])
        .def("_build_error",
             {"self", factory,
              vx::arg("error")
                  .ann("Exception")
                  .doc("The HTTP client's response error, handed to the new error as its `error`."),
              vx::arg("class_name").ann("str").doc("The class reported as having raised the error."),
              vx::arg("debug_info")
                  .ann("dict[str, Any]")
                  .doc("What the strategy extracted; copied, with the status and the response body added."),
              vx::returns("BaseInvokerError")},
             build_error, "Build the combined provider and legacy error for a failed response.");
    vx::define_class(m, strategy, nb::make_tuple(globals["JinaExtractionStrategy"]));

    vx::ClassBody translator(m, "JinaErrorTranslator",
                             "Turns a failed Jina response into its typed error; any other error is returned as is.");
    translator.annotate("_strategy", "JinaCompatExtractionStrategy")
        .annotate("_class_name", "str")
        .def("__init__",
             {"self",
              vx::arg("class_name", nb::str("JinaReranker"))
                  .ann("str")
                  .doc("The class named in every translated error as having raised it. Defaults to \"JinaReranker\"."),
              vx::returns("None")},
             translator_init, "A translator with its own extraction strategy.")
        .def("__call__",
             {"self", vx::arg("error").ann("Exception").doc("The error of a failed attempt."),
              vx::returns("Exception")
                  .doc("For an HTTP response error whose status is not 200, a provider error that is also "
                       "JinaServerError "
                       "(5xx) or JinaClientError (any other status); otherwise `error` itself.")},
             translate, "The typed error for a response error other than 200, otherwise the error itself.");
    vx::define_class(m, translator, nb::make_tuple());
}
