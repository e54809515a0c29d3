// The reranker package: loads every reranker module and re-exports the
// rerankers and the legacy Jina errors.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.reranker") {
    m.attr("__doc__") = "Modules concerning the rerankers used in Gen AI applications.";
    vx::reexport(m, "vexo_retrieval.reranker._legacy_jina_errors",
                 {"JinaAPIError", "JinaClientError", "JinaServerError"});
    vx::reexport(m, "vexo_retrieval.reranker.cohere_bedrock_reranker", {"CohereBedrockReranker"});
    vx::reexport(m, "vexo_retrieval.reranker.dm_reranker", {"DMReranker"});
    vx::reexport(m, "vexo_retrieval.reranker.flag_embedding_reranker", {"FlagEmbeddingReranker"});
    vx::reexport(m, "vexo_retrieval.reranker.jina_reranker", {"JinaReranker"});
    vx::reexport(m, "vexo_retrieval.reranker.similarity_based_reranker", {"SimilarityBasedReranker"});
    vx::reexport(m, "vexo_retrieval.reranker.similarity_reranker", {"SimilarityReranker"});
    vx::reexport(m, "vexo_retrieval.reranker.tei_reranker", {"TEIReranker"});
    vx::set_all(m, {"CohereBedrockReranker", "DMReranker", "FlagEmbeddingReranker", "JinaAPIError", "JinaClientError",
                    "JinaReranker", "JinaServerError", "SimilarityBasedReranker", "SimilarityReranker", "TEIReranker"});
}
