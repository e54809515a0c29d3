// The contract of a PII resolver: the record it gives for a query and the two
// operations the PII-aware retriever hands all work on personal data to.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Coro abstract_operation(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.pii_resolver.base", false) {
    m.attr("__doc__") = "The PII resolver contract: the anonymisation record and the abstract resolver.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "dataclasses", {"dataclass"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError"});

    vx::ClassBody record(m, "AnonymizationResult",
                         "What a PII resolver gives for a query: the text to search with, and the entities (clear "
                         "values) on which the search is to be restricted.");
    record.annotate("anonymized_query", "str").annotate("pii_entities", "list[str]");
    nb::object result_cls = vx::call1(m.attr("dataclass"), vx::make_class(record, nb::make_tuple()));
    m.attr("AnonymizationResult") = result_cls;

    vx::ClassBody body(m, "BasePIIResolver",
                       "Abstract PII resolver: masks personal data in a query with the caller's map and names the "
                       "entities, and restores personal data in a retrieved chunk.");
    body.def("process_query",
             {"self", vx::arg("query").ann("str"), vx::arg("pii_map").ann("dict[str, str]"),
              vx::arg("is_masked", false).ann("bool"), vx::returns("AnonymizationResult")},
             abstract_operation,
             "The query to search with and the entities to restrict the search to; the query is left as it is "
             "when it is already masked.")
        .decorate("process_query", m.attr("abstractmethod"))
        .def("deanonymize_chunk", {"self", vx::arg("chunk").ann("Chunk"), vx::returns("Chunk")}, abstract_operation,
             "The chunk with the personal data of its tokens restored.")
        .decorate("deanonymize_chunk", m.attr("abstractmethod"));
    vx::define_class(m, body, nb::make_tuple(m.attr("ABC")));
}
