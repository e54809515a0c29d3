// The error and log texts of PII-aware retrieval, as message templates (`{}`
// where a value goes, filled by vx::message). No text carries personal data:
// the resolver's messages name types only.
#pragma once

namespace vexo_retrieval::retriever::pii::texts {

// validate_weights, validate_retrieval_params
inline constexpr char kWeightCount[] =
    "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 weights and retry.";
inline constexpr char kWeightNotPositive[] =
    "All `weights` must be positive numbers. Replace non-positive weights and retry.";
inline constexpr char kRankConstant[] =
    "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry.";
inline constexpr char kMinCandidate[] =
    "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry.";

// PIIAwareRetriever
inline constexpr char kInvalidResolver[] = "The PII resolver is invalid. Pass a valid PII resolver and retry.";
inline constexpr char kStarted[] = "Starting PII-aware retrieval";
inline constexpr char kCompletedSemantic[] = "Completed PII-aware retrieval (semantic-only)";
inline constexpr char kCompletedHybrid[] = "Completed PII-aware retrieval (hybrid)";
inline constexpr char kMalformedMap[] =
    "Malformed pii_map detected during de-anonymization; returning chunk unchanged.";

// MetadataPIIResolver
inline constexpr char kEntityNotStr[] =
    "An entity of the PII map is of type {}, not str. Pass a map from str to str and retry.";
inline constexpr char kTokenNotStr[] =
    "A token of the PII map is of type {}, not str. Pass a map from str to str and retry.";
inline constexpr char kQueryNotStr[] = "The query is of type {}, not str. Pass the query as a str and retry.";

}  // namespace vexo_retrieval::retriever::pii::texts
