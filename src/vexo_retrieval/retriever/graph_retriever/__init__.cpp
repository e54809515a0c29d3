// The graph retriever package: re-exports the three retrievers.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.retriever.graph_retriever") {
    m.attr("__doc__") = "A package for knowledge graph retrieval.";
    vx::reexport_all(m, "vexo_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever",
                     {"GraphitiGraphRAGRetriever"});
    vx::reexport_all(m, "vexo_retrieval.retriever.graph_retriever.light_rag_retriever", {"LightRAGRetriever"});
    vx::reexport_all(m, "vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever",
                     {"LlamaIndexGraphRAGRetriever"});
}
