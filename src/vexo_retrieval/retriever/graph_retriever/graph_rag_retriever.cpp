// The base of the graph retrievers: one query, options in a dictionary, the
// shape of the result chosen by a return type.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Coro retrieve(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.graph_retriever.graph_rag_retriever", false) {
    m.attr("__doc__") = "Defines the base class of the graph retrievers.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_core.event", {"EventEmitter"});
    vx::reexport(m, "vexo_core.schema", {"Chunk", "Component", "main"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError"});

    vx::ClassBody body(m, "BaseGraphRAGRetriever", "Base of the retrievers that query a knowledge graph.");
    nb::object fn = body.function(
        "retrieve",
        {"self", vx::arg("query").ann("str"), vx::arg("retrieval_params", nb::none()).ann("dict[str, Any] | None"),
         vx::arg("event_emitter", nb::none()).ann("EventEmitter | None"), vx::kwargs("kwargs").ann("Any"),
         vx::returns("str | list[str] | list[Chunk] | dict[str, Any]")},
        retrieve, "Retrieve from the knowledge graph for one query, in the shape the return type names.");
    body.attr("retrieve", m.attr("abstractmethod")(m.attr("main")(fn)));
    vx::define_class(m, body, nb::make_tuple(m.attr("Component"), m.attr("ABC")));
}
