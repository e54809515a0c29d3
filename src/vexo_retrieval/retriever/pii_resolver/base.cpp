// The contract of a PII resolver: the record it gives for a query and the two
// operations the PII-aware retriever hands all work on personal data to.
#include <string>
#include <vector>

#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/pii_resolver/contract.hpp"

namespace {

namespace nb = nanobind;

vx::Coro abstract_operation(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.pii_resolver.base") {
    m.attr("__doc__") = "The PII resolver contract: the anonymisation record and the abstract resolver.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "dataclasses", {"dataclass"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError"});

    // A data class: its constructor, written by `dataclass`, takes the fields,
    // which the class and the constructor explain alike.
    std::vector<vx::Param> fields = {
        vx::arg("anonymized_query")
            .ann("str")
            .doc("The text to search with: the query with each entity replaced by its token, or the query as "
                 "given when it arrived masked."),
        vx::arg("pii_entities")
            .ann("list[str]")
            .doc("The entities (clear values, not tokens) on which the search is to be restricted; an empty "
                 "list gives one unfiltered search.")};
    nb::str doc(vx::compose_doc("What a PII resolver gives for a query: the text to search with, and the entities "
                                "(clear values) on which the search is to be restricted.",
                                fields)
                    .c_str());
    vx::ClassBody record(m, "AnonymizationResult");
    record.attr("__doc__", doc);
    for (const vx::Param& field : fields) record.annotate(field.name, field.annotation);
    nb::object result_cls = vx::call1(m.attr("dataclass"), vx::make_class(record, nb::make_tuple()));
    vx::setattr(vx::getattr(result_cls, "__init__"), "__doc__", doc);
    m.attr("AnonymizationResult") = result_cls;

    vx::ClassBody body(m, "BasePIIResolver",
                       "Abstract PII resolver: masks personal data in a query with the caller's map and names the "
                       "entities, and restores personal data in a retrieved chunk.");
    body.def("process_query", vexo_retrieval::retriever::pii::process_query_params(), abstract_operation,
             "The query to search with and the entities to restrict the search to; the query is left as it is "
             "when it is already masked.")
        .decorate("process_query", m.attr("abstractmethod"))
        .def("deanonymize_chunk", vexo_retrieval::retriever::pii::deanonymize_chunk_params(), abstract_operation,
             "The chunk with the personal data of its tokens restored.")
        .decorate("deanonymize_chunk", m.attr("abstractmethod"));
    vx::define_class(m, body, nb::make_tuple(m.attr("ABC")));
}
