// Retrieval parameters from a language model: the query and the caller's
// keywords fill the request processor's prompt, and its answer is kept when it
// is a dictionary. A failed call gives an empty dictionary, logged as an error.
#include "interop/interop.hpp"
#include "vexo_retrieval/retrieval_parameter_extractor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::retrieval_parameter_extractor::texts;

vx::Kept cls;  // LMBasedRetrievalParameterExtractor

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().kw("validator", a["validator"]).super_method(cls, self, "__init__");
    vx::setattr(self, "lm_request_processor", a["lm_request_processor"]);
    return nb::none();
}

vx::Coro extract_parameters(vx::Args a) {
    nb::handle self = a["self"];
    auto extracted = [&]() -> vx::Coro {
        vx::Local process = vx::getattr(vx::getattr(self, "lm_request_processor"), "process");
        nb::object answer = co_await vx::Call().kw("query", a["query"]).extra(a["kwargs"])(process);
        co_return PyDict_Check(answer.ptr()) ? answer : vx::new_dict();
    };
    vx::Outcome answer = co_await vx::attempt(extracted());
    co_return vx::recover(answer, [&](nb::handle failure) {
        // Formatted by the logger, so a failure that cannot print itself is still only logged.
        nb::object type_name = vx::getattr(failure.type(), "__name__");
        vx::log_lazily(vx::getattr(self, "_logger"), vx::Level::Error, texts::kFailedReturningEmpty, type_name,
                       failure);
        return vx::new_dict();
    });
}

}  // namespace

VX_MODULE("vexo_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor") {
    m.attr("__doc__") = "Retrieval-parameter extraction by a language model.";
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "pydantic", {"BaseModel"});
    vx::reexport(m, "vexo_inference.request_processor", {"LMRequestProcessor", "UsesLM"});
    vx::reexport(m, "vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor",
                 {"BaseRetrievalParameterExtractor"});

    vx::ClassBody body(m, "LMBasedRetrievalParameterExtractor",
                       "Extracts retrieval parameters with a language-model request processor.\n\n"
                       "A failed request is logged as an error and, like an answer that is not a dict, gives an "
                       "empty dict instead of the RetrievalRuntimeError `extract_parameters` raises for other "
                       "failures. The validator still checks that empty dict: one that requires keys makes it a "
                       "RetrievalRuntimeError after all.");
    body.annotate("lm_request_processor", "LMRequestProcessor");
    body.def("__init__",
             {"self",
              vx::arg("lm_request_processor")
                  .ann("LMRequestProcessor")
                  .doc("The request processor asked at every extraction: its `process` is awaited with the query and "
                       "the caller's further parameters as prompt variables. Held as it is, unchecked."),
              vx::arg("validator", nb::none())
                  .ann("dict[str, Any] | type[BaseModel] | None")
                  .doc("What the parameters must satisfy: a JSON Schema as a dict, or a model class they must "
                       "construct; any other true value raises RetrievalTypeError. An empty answer (a failed call, "
                       "or an answer that is not a dict) is validated too. Defaults to None: no validation."),
              vx::returns("None")},
             init, "Keep the request processor and the validator.")
        .def("_extract_parameters",
             {"self", vx::arg("query").ann("str").doc("The checked query, sent as the prompt variable `query`."),
              vx::kwargs("kwargs").ann("Any").doc("Further prompt variables, sent under their own names."),
              vx::returns("dict[str, Any]")},
             extract_parameters, "Ask the model; its dictionary answer, or an empty dictionary.");
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("BaseRetrievalParameterExtractor"), m.attr("UsesLM")));
}
