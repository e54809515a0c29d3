// The reranker package: loads every reranker module and re-exports the
// rerankers and the legacy Jina errors.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.reranker") {
    m.attr("__doc__") = "Modules concerning the rerankers used in Gen AI applications.";
    // __all__ is in alphabetical order, so the legacy errors come in two calls.
    vx::reexport_all(m, "vexo_retrieval.reranker.cohere_bedrock_reranker", {"CohereBedrockReranker"});
    vx::reexport_all(m, "vexo_retrieval.reranker.dm_reranker", {"DMReranker"});
    vx::reexport_all(m, "vexo_retrieval.reranker.flag_embedding_reranker", {"FlagEmbeddingReranker"});
    vx::reexport_all(m, "vexo_retrieval.reranker._legacy_jina_errors", {"JinaAPIError", "JinaClientError"});
    vx::reexport_all(m, "vexo_retrieval.reranker.jina_reranker", {"JinaReranker"});
    vx::reexport_all(m, "vexo_retrieval.reranker._legacy_jina_errors", {"JinaServerError"});
    vx::reexport_all(m, "vexo_retrieval.reranker.similarity_based_reranker", {"SimilarityBasedReranker"});
    vx::reexport_all(m, "vexo_retrieval.reranker.similarity_reranker", {"SimilarityReranker"});
    vx::reexport_all(m, "vexo_retrieval.reranker.tei_reranker", {"TEIReranker"});
}
