// The retriever package: re-exports the retriever classes.
#include "interop/interop.hpp"

namespace nb = nanobind;

VX_MODULE("vexo_retrieval.retriever", true) {
    m.attr("__doc__") = "Module for retriever classes.";
    struct From {
        const char* module;
        std::vector<const char*> names;
    };
    const From imports[] = {
        {"vexo_retrieval.retriever.ensemble_retriever_v2", {"EnsembleRetriever"}},
        {"vexo_retrieval.retriever.fulltext_retriever", {"FulltextRetriever"}},
        {"vexo_retrieval.retriever.hierarchical_retriever", {"HierarchicalRetriever"}},
        {"vexo_retrieval.retriever.hybrid_retriever", {"HybridRetriever"}},
        {"vexo_retrieval.retriever.multimodal_vector_retriever", {"MultimodalVectorRetriever"}},
        {"vexo_retrieval.retriever.parent_document_retriever", {"ParentDocumentRetriever"}},
        {"vexo_retrieval.retriever.vector_retriever_v2", {"VectorRetriever"}},
    };
    for (const From& f : imports) {
        nb::object mod = vx::import(f.module);
        for (const char* name : f.names) m.attr(name) = vx::getattr(mod, name);
    }
    nb::list all;
    for (const char* name : {"EnsembleRetriever", "FulltextRetriever", "HierarchicalRetriever", "HybridRetriever",
                             "MultimodalVectorRetriever", "ParentDocumentRetriever", "VectorRetriever"})
        all.append(nb::str(name));
    m.attr("__all__") = all;
}
