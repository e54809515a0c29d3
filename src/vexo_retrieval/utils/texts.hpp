// The error and log texts of the foundation (the error family, the fusion
// and SQL utilities, the media accessors), as message templates ({} where a
// value goes; see vx::message).
#pragma once

namespace vexo_retrieval::utils::texts {

// The coded errors' default messages
inline constexpr char kNotImplementedDefault[] =
    "The requested operation is not supported by this retrieval component. Use a supported operation or component.";
inline constexpr char kRuntimeDefault[] =
    "The retrieval component failed to run. Please check the configuration or try again.";
inline constexpr char kTypeDefault[] =
    "A value of an unexpected type was provided to the retrieval component. Check the argument types and try again.";
inline constexpr char kValueDefault[] =
    "The retrieval input or configuration is invalid. Please check the provided values.";

// weighted_reciprocal_rank: the number of lists, the number of weights.
inline constexpr char kWeightCount[] =
    "Number of rank lists ({}) must equal number of weights ({}). Provide one weight per rank list and retry.";
inline constexpr char kBadScoreOrder[] = "sorting the fused scores did not give each position once";

// unique_by_key, when host code changed the iterator's state
inline constexpr char kUniqueStateChanged[] = "the state of a unique_by_key iterator was changed from outside";

// resolve_fusion_fn
inline constexpr char kUnknownStrategy[] = "Unknown fusion strategy '{}'. Use a supported strategy name and retry.";
inline constexpr char kNotAStrategy[] =
    "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry.";

// validate_query
inline constexpr char kInvalidSql[] = "Invalid SQL query generated: {}. Fix the SQL syntax and retry.";

// get_media_metadata, get_image_metadata
inline constexpr char kMediaDeprecated[] =
    "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata "
    "from vexo_core.schema.chunk instead.";
inline constexpr char kImageDeprecated[] =
    "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata "
    "from vexo_core.schema.chunk instead with media_type=MediaType.IMAGE.";

}  // namespace vexo_retrieval::utils::texts
