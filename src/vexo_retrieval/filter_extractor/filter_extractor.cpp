// The base of every filter extractor: one public coroutine that refuses a query
// that is not a non-blank string and hands the rest to the subclass's hook.
#include "vexo_retrieval/filter_extractor/common.hpp"

namespace {

namespace nb = nanobind;

// What extract awaits: self._extract(query, history=history); null where the
// rule-based extractor's own body ran in its place, with its result in `result`.
nb::object hand_off(nb::handle self, nb::handle query, nb::handle history, nb::object& result) {
    const vexo_retrieval::filter_extractor::DirectExtract& direct = vexo_retrieval::filter_extractor::direct_extract();
    vx::Call call = vx::Call().arg(query).kw("history", history);
    if (!direct.body) return call.method(self, "_extract");
    vx::Hook step(self, "_extract", direct.function);
    if (!step.own()) return call(step.bound());
    result = direct.body(self, query);
    return nb::object();
}

vx::Coro extract(vx::Args a) {
    nb::handle query = a["query"];
    vexo_retrieval::filter_extractor::require_query(query);
    nb::object result;
    nb::object step = hand_off(a["self"], query, a["history"], result);
    if (!step.is_valid()) co_return result;
    co_return co_await std::move(step);
}

vx::Coro abstract_extract(vx::Args) {
    vx::raise(vx::Coded::NotImplemented, vx::message(vexo_retrieval::filter_extractor::texts::kExtractNotImplemented));
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.filter_extractor.filter_extractor") {
    m.attr("__doc__") = "The base class of filter extractors.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "vexo_core.schema", {"Component", "main"});
    vx::reexport(m, "vexo_inference.schema.message", {"Message"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.schema", {"FilterExtractionResult"});

    vx::Param history = vx::arg("history", nb::none())
                            .ann("list[Message] | None")
                            .doc("The conversation so far, handed on unread and unchanged. Defaults to None.");
    vx::ClassBody body(m, "BaseFilterExtractor", "Abstract base of filter extractors.");
    body.def("extract",
             {"self", vexo_retrieval::filter_extractor::query_param(), history,
              vx::returns("FilterExtractionResult")
                  .doc("What the extractor returned, unchanged: the search text, filter, options and parameters.")},
             extract, "Extract the search query, filter, options and parameters from a query.")
        .decorate("extract", m.attr("main"))
        .def("_extract",
             {"self", vx::arg("query").ann("str").doc("The query as the caller gave it to extract, checked."), history,
              vx::returns("FilterExtractionResult")},
             abstract_extract, "Extract from a checked query; implemented by each extractor.")
        .decorate("_extract", m.attr("abstractmethod"));
    vx::define_class(m, body, nb::make_tuple(m.attr("Component"), m.attr("ABC")));
}
