// The base of every filter extractor: one public coroutine that refuses a query
// that is not a non-blank string and hands the rest to the subclass's hook.
#include "vexo_retrieval/filter_extractor/common.hpp"

namespace {

namespace nb = nanobind;

vx::Coro extract(vx::Args a) {
    nb::handle query = a["query"];
    vexo_retrieval::filter_extractor::require_query(query);
    co_return co_await vx::Call().arg(query).kw("history", a["history"]).method(a["self"], "_extract");
}

vx::Coro abstract_extract(vx::Args) {
    vx::raise(vx::Coded::NotImplemented,
              "Subclasses must implement _extract(). Implement _extract() in the subclass and retry.");
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.filter_extractor.filter_extractor", false) {
    m.attr("__doc__") = "The base class of filter extractors.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "vexo_core.schema", {"Component", "main"});
    vx::reexport(m, "vexo_inference.schema.message", {"Message"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.schema", {"FilterExtractionResult"});

    std::vector<vx::Param> params = {"self", vx::arg("query").ann("str"),
                                     vx::arg("history", nb::none()).ann("list[Message] | None"),
                                     vx::returns("FilterExtractionResult")};
    vx::ClassBody body(m, "BaseFilterExtractor", "Abstract base of filter extractors.");
    body.def("extract", params, extract, "Extract the search query, filter, options and parameters from a query.")
        .decorate("extract", m.attr("main"))
        .def("_extract", params, abstract_extract, "Extract from a checked query; implemented by each extractor.")
        .decorate("_extract", m.attr("abstractmethod"));
    vx::define_class(m, body, nb::make_tuple(m.attr("Component"), m.attr("ABC")));
}
