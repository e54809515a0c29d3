// The base of retrieval-parameter extractors: checks the query, awaits the
// subclass's hook, validates what it returns against a JSON Schema or a model
// class, and reports every failure that is not the library's own as one coded
// runtime error carrying what was caught.
#include "vexo_retrieval/filter_extractor/common.hpp"
#include "vexo_retrieval/retrieval_parameter_extractor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::retrieval_parameter_extractor::texts;

using vexo_retrieval::filter_extractor::is_model_class;

vx::Kept cls;  // BaseRetrievalParameterExtractor
vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], validator = a["validator"];
    vx::Call().super_method(cls, self, "__init__");
    if (vx::truthy(validator) && !PyDict_Check(validator.ptr()) && !is_model_class(validator, globals["BaseModel"]))
        vx::raise(vx::Coded::Type, vx::message(texts::kInvalidValidator));
    vx::setattr(self, "validator", validator);
    return nb::none();
}

// The caught error's text. A validator's error can quote the answer it refused,
// and an answer nested too deep or holding a number too long to write out makes
// that text fail itself: the failure is still reported.
nb::object failure_text(nb::handle failure) {
    return vx::recover(vx::attempt([&] { return nb::str(failure); }),
                       [](nb::handle) { return vx::message(texts::kUnprintableError); });
}

vx::Coro extract_parameters(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    vexo_retrieval::filter_extractor::require_query(query);
    auto extracted = [&]() -> vx::Coro {
        nb::object params = co_await vx::Call().arg(query).extra(a["kwargs"]).method(self, "_extract_parameters");
        vx::Call().arg(params).method(self, "_validate_parameters");
        co_return params;
    };
    vx::Outcome params = co_await vx::attempt(extracted());
    if (params || params.matches(globals["BaseRetrievalError"]) || !params.matches(PyExc_Exception))
        co_return params.value();
    nb::handle failure = params.error();
    nb::object info = vx::Call()
                          .kw("class_name", nb::str("RetrievalRuntimeError"))
                          .kw("error_type", vx::getattr(failure.type(), "__name__"))
                          .kw("original_message", failure_text(failure))(globals["DebugInfo"]);
    nb::object error =
        vx::Call().arg(vx::message(texts::kExtractionFailed)).kw("debug_info", info)(globals["RetrievalRuntimeError"]);
    vx::raise_from(error, failure);
}

vx::Coro abstract_extract_parameters(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

nb::object validate_parameters(vx::Args& a) {
    nb::handle self = a["self"], params = a["extracted_params"];
    if (vx::getattr(self, "validator").is_none()) return nb::none();
    nb::object validator = vx::getattr(self, "validator");
    if (PyDict_Check(validator.ptr())) {
        vx::Call().kw("instance", params).kw("schema", validator)(globals["validate_json_schema"]);
        return nb::none();
    }
    validator = vx::getattr(self, "validator");
    if (!is_model_class(validator, globals["BaseModel"]))
        vx::raise(vx::Coded::Type, vx::message(texts::kInvalidValidator));
    vx::Call().extra(vx::kwargs_of(params))(validator);
    return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor") {
    m.attr("__doc__") = "The base class of retrieval-parameter extractors.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "typing", {"Any"});
    vx::reexport_as(m, "jsonschema", "validate", "validate_json_schema");
    vx::reexport(m, "pydantic", {"BaseModel"});
    vx::reexport(m, "vexo_core.schema", {"Component", "main"});
    vx::reexport(m, "vexo_core.exceptions", {"DebugInfo"});
    vx::reexport(m, "vexo_retrieval.exceptions",
                 {"BaseRetrievalError", "RetrievalNotImplementedError", "RetrievalRuntimeError", "RetrievalTypeError",
                  "RetrievalValueError"});
    globals.bind(m);

    vx::Param kwargs = vx::kwargs("kwargs").ann("Any").doc("Further parameters for the extractor, handed on by name.");
    vx::ClassBody body(m, "BaseRetrievalParameterExtractor", "Abstract base of retrieval-parameter extractors.");
    body.annotate("validator", "dict[str, Any] | type[BaseModel] | None");
    body.def("__init__",
             {"self",
              vx::arg("validator", nb::none())
                  .ann("dict[str, Any] | type[BaseModel] | None")
                  .doc("What the extracted parameters must satisfy: a JSON Schema as a dict, or a model class "
                       "they must construct. Held as the attribute `validator` and read at every extraction, so a "
                       "later assignment counts. Any other true value raises RetrievalTypeError; a false one other "
                       "than None or a dict passes here and raises RetrievalTypeError at extraction. Defaults to "
                       "None: no validation."),
              vx::returns("None")},
             init, "Keep the validator: a JSON Schema, a model class or None.")
        .def("extract_parameters",
             {"self", vexo_retrieval::filter_extractor::query_param(), kwargs,
              vx::returns("dict[str, Any]")
                  .doc("The extractor's parameters, the very object it returned, once they pass the validator. A "
                       "failure that is not one of the library's errors (the validator's among them) is raised as "
                       "RetrievalRuntimeError, from it; an extractor that turns failures of its own into a result "
                       "(LMBasedRetrievalParameterExtractor: an empty dict) says so in its class docstring.")},
             extract_parameters, "Extract retrieval parameters from a query and validate them.")
        .decorate("extract_parameters", m.attr("main"))
        .def("_extract_parameters",
             {"self", vx::arg("query").ann("str").doc("The checked query, as the caller gave it."), kwargs,
              vx::returns("dict[str, Any]")},
             abstract_extract_parameters, "Extract the parameters; implemented by each extractor.")
        .decorate("_extract_parameters", m.attr("abstractmethod"))
        .def("_validate_parameters",
             {"self", vx::arg("extracted_params").ann("dict[str, Any]").doc("The parameters the extractor returned."),
              vx::returns("None")},
             validate_parameters, "Check the parameters against the validator.");
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("Component"), m.attr("ABC")));
}
