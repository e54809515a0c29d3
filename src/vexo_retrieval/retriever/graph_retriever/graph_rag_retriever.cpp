// The base of the graph retrievers: one query, options in a dictionary, the
// shape of the result chosen by a return type.
#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/graph_retriever/graph.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::graph;

vx::Coro retrieve(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.graph_retriever.graph_rag_retriever") {
    m.attr("__doc__") = "Defines the base class of the graph retrievers.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_core.event", {"EventEmitter"});
    vx::reexport(m, "vexo_core.schema", {"Chunk", "Component", "main"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError"});

    vx::ClassBody body(m, "BaseGraphRAGRetriever", "Base of the retrievers that query a knowledge graph.");
    nb::object fn = body.function(
        "retrieve",
        {"self", query_param(),
         retrieval_params_param(
             "Options of the back-end's search; each retriever names the keys it reads. Defaults to None: no options."),
         event_emitter_param(),
         vx::kwargs("kwargs").ann("Any").doc(
             "Further options; a retriever reads `return_type` (a ReturnType or its value string) here or from a "
             "parameter of its own."),
         vx::returns("str | list[str] | list[Chunk] | dict[str, Any]")
             .doc("Chunks, strings, one string or a dictionary, as the return type chooses.")},
        retrieve,
        "Retrieve from the knowledge graph for one query, in the shape the return type names. Abstract: the "
        "base's own body raises RetrievalNotImplementedError.");
    body.attr("retrieve", m.attr("abstractmethod")(m.attr("main")(fn)));
    vx::define_class(m, body, nb::make_tuple(m.attr("Component"), m.attr("ABC")));
}
