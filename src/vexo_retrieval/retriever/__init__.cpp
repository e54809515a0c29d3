// The retriever package: re-exports the retriever classes.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.retriever") {
    m.attr("__doc__") = "Module for retriever classes.";
    // __all__ lists the classes in another order than their modules load in
    // (BasicSQLRetriever first, its module among the last), so the names are
    // written twice. The load order is relied on: when a module cannot load (a
    // missing sibling library), the ones before it (the full-text retriever's)
    // stay loaded and are not run again when the package is retried.
    vx::reexport(m, "vexo_retrieval.retriever.ensemble_retriever_v2", {"EnsembleRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.fulltext_retriever", {"FulltextRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.graph_retriever", {"LightRAGRetriever", "LlamaIndexGraphRAGRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.hierarchical_retriever", {"HierarchicalRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.hybrid_retriever", {"HybridRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.multimodal_vector_retriever", {"MultimodalVectorRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.parent_document_retriever", {"ParentDocumentRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.pii_aware_retriever", {"PIIAwareRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.nimbrel_retriever", {"NimbrelWebRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.sql_retriever", {"BasicSQLRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.vector_retriever_v2", {"VectorRetriever"});
    vx::set_all(m, {
                       "BasicSQLRetriever",
                       "EnsembleRetriever",
                       "FulltextRetriever",
                       "HierarchicalRetriever",
                       "HybridRetriever",
                       "LightRAGRetriever",
                       "LlamaIndexGraphRAGRetriever",
                       "MultimodalVectorRetriever",
                       "ParentDocumentRetriever",
                       "PIIAwareRetriever",
                       "NimbrelWebRetriever",
                       "VectorRetriever",
                   });
}
