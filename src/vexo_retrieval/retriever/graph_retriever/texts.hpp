// The error and log texts of the graph retrievers, as message templates
// (`{}` where each value goes, filled by vx::message).
#pragma once

namespace vexo_retrieval::graph::texts {

// Every graph retriever
inline constexpr char kInvalidReturnType[] = "Invalid return type: {}. Use a supported return type and retry.";
// {} names the back-end ("Graphiti", "LightRAG", "LlamaIndex").
inline constexpr char kFiltersRefused[] =
    "The {} graph retriever cannot apply \"filters\". Remove \"filters\" from retrieval_params, or filter the "
    "results yourself, and retry.";

// GraphitiGraphRAGRetriever: a section of the one-string output, its header line then its texts.
inline constexpr char kSection[] = "{}\n{}";

// LightRAGRetriever
inline constexpr char kUnreadableContext[] =
    "Skipped the LightRAG context: it holds none of the known sections (entities, relationships, document chunks).";
inline constexpr char kChunksUnparsed[] = "Error parsing chunks: {}. Return empty list.";
inline constexpr char kNodesUnparsed[] = "Error parsing nodes: {}. Return empty list.";
inline constexpr char kEdgesUnparsed[] = "Error parsing edges: {}. Return empty list.";

// LlamaIndexGraphRAGRetriever
inline constexpr char kSettingUpVectorContext[] = "Setting up VectorContextRetriever for LlamaIndexGraphRAGRetriever.";
inline constexpr char kSettingUpCypherAndSynonym[] =
    "Setting up TextToCypherRetriever and LLMSynonymRetriever for LlamaIndexGraphRAGRetriever.";
inline constexpr char kNoSubRetrievers[] =
    "No sub-retrievers can be initialized. Check the graph store configuration and retry.";
// The deprecated argument, then the store attribute that replaces it.
inline constexpr char kDeprecatedStoreHolds[] =
    "{} parameter is deprecated and will be removed in version 0.6.0. data_store.{} takes precedence.";
// The deprecated argument, then the store's constructor argument that replaces it.
inline constexpr char kDeprecatedUseStore[] =
    "{} parameter is deprecated and will be removed in version 0.6.0. Please instantiate via "
    "LlamaIndexGraphRAGDataStore instead (e.g., LlamaIndexGraphRAGDataStore({})).";
inline constexpr char kParamsNotDict[] = "retrieval_params must be a dictionary, got {}.";
inline constexpr char kRetrieveFailed[] = "Failed to retrieve documents: {}";

// clean_cypher_query
// Logged lazily (vx::log_lazily): the query, then the error.
inline constexpr char kInvalidCypherInput[] = "Invalid Cypher input query: {}\nError: {}";
inline constexpr char kInvalidCypher[] = "The Cypher query is invalid. Fix the query syntax and retry.";
inline constexpr char kSeveralStatements[] =
    "The Cypher query holds a ';' before its end, where a graph store could start a second statement. Write a "
    "single statement, with no ';' inside it (quoted text included), and retry.";

}  // namespace vexo_retrieval::graph::texts
