// The error and log texts of the retriever base, the data-store retrievers and
// the composite retrievers, as message templates (`{}` where a value goes).
#pragma once

namespace vexo_retrieval::retriever::texts {

// DatastoreChunkRetriever
inline constexpr char kInvalidDataStore[] = "The data store is invalid. Pass a valid data store and retry.";

// The capability checks of the data-store retrievers: the check's prefix, then
// the store's registered capabilities.
inline constexpr char kCapabilityMissing[] = "{}{}. Use a data store that supports the required capability and retry.";
inline constexpr char kVectorCapabilityMissing[] =
    "`data_store` must have vector capability registered. Registered capabilities: ";
inline constexpr char kHybridCapabilityMissing[] =
    "`data_store` must have hybrid capability registered. Registered capabilities: ";
inline constexpr char kFulltextCapabilityMissing[] =
    "`data_store` must have fulltext capability registered. Registered capabilities: ";

// MultimodalVectorRetriever
inline constexpr char kNotMultimodal[] = "The data store is not multimodal. Use a multimodal data store and retry.";

// ParentDocumentRetriever
inline constexpr char kInvalidParentDataStore[] =
    "The parent data store is invalid. Pass a valid data store and retry.";
inline constexpr char kParentFulltextCapabilityMissing[] =
    "`parent_data_store` must have fulltext capability registered. Registered capabilities: ";
inline constexpr char kParentFetchBounded[] =
    "The parent fetch stopped at its bound of {} records with the store's answer still full; {} of {} requested "
    "parent ids are missing.";

// EnsembleRetriever
inline constexpr char kTooFewRetrievers[] =
    "At least two retrievers are required. Provide two or more retrievers and retry.";
inline constexpr char kBadMinCandidate[] =
    "`min_candidate` must be a positive integer when provided. Pass an integer greater than zero and retry.";
inline constexpr char kWeightCountMismatch[] =
    "The number of weights does not match the number of retrievers. Provide one weight per retriever and retry.";
inline constexpr char kNonPositiveWeight[] =
    "All weights must be positive numbers. Replace non-positive weights and retry.";
// The ensemble and the PII-aware retriever alike.
inline constexpr char kWeightNotFinite[] =
    "All `weights` must be finite numbers. Replace NaN or infinite weights and retry.";
inline constexpr char kWeightsNormalized[] = "Weights sum to {} (not 1.0); normalizing to sum to 1.0.";
inline constexpr char kNotFuseable[] =
    "Retriever {} returned items that don't implement Fuseable protocol. Items must have 'id' (str) and 'score' "
    "(float | None) attributes. Return items with both attributes and retry.";
inline constexpr char kMixedItemTypes[] =
    "Retrievers returned different types: {}. Fusion will proceed but may produce unexpected results.";
inline constexpr char kEnsembleFailed[] = "Error when performing ensemble retrieval: {}";

// LevelConfig, HierarchicalRetrieverConfig
inline constexpr char kInvalidConstrainBy[] =
    "Invalid constrain_by value: {}. Must be one of: {} or None. Use one of the listed values and retry.";
inline constexpr char kDuplicateLevelNames[] =
    "Level names must be unique, got duplicates in: {}. Rename the duplicate levels and retry.";
inline constexpr char kUnknownOutputLevel[] =
    "output_level '{}' not found in level names: {}. Use one of the listed level names and retry.";

// HierarchicalRetriever
inline constexpr char kInvalidConfig[] =
    "The retriever config is invalid. Pass a valid hierarchical retriever config and retry.";
inline constexpr char kMissingQuery[] = "The query is missing. Pass a non-empty query string and retry.";
inline constexpr char kLevelShortCircuit[] =
    "[Level '{}'] Short-circuit: no constraint IDs available from prior levels";
inline constexpr char kLevelEmpty[] = "[Level '{}'] No results after retrieval and filtering";
// One level's summary: its name, whether it was constrained, its ids, its counts.
inline constexpr char kLevelDone[] = "[Level '{}'] {}, constraint_ids={}, {}";
inline constexpr char kConstrained[] = "constrained";
inline constexpr char kUnconstrained[] = "unconstrained";
inline constexpr char kConstraintIdCount[] = "{} IDs";
inline constexpr char kNoConstraintIds[] = "N/A";
inline constexpr char kCountAfterCut[] = "count={}";
inline constexpr char kCountsAroundThreshold[] = "before_threshold={}, after_threshold={}";

}  // namespace vexo_retrieval::retriever::texts
