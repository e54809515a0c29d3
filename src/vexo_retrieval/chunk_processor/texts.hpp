// The error texts of chunk post-processing, as message templates ({} where a
// value goes; see vx::message).
#pragma once

namespace vexo_retrieval::chunk_processor::texts {

// BaseChunkProcessor
inline constexpr char kNotChunks[] = "All items in the chunks list must be chunks. Remove the invalid items and retry.";

// ChunkMetadataMerger
inline constexpr char kMissingKeys[] =
    "The following keys are missing in the metadata: {}. Add the missing keys to the chunk metadata and retry.";

// Merger functions: a window bound's name and value; a parameter's name and the name of the type it was given.
inline constexpr char kNegativeBound[] = "{} must not be negative, got {}. Use 0 or a positive integer and retry.";
inline constexpr char kNotAStr[] = "{} must be a str, got {}. Pass a str and retry.";

// MergingChunkProcessor
inline constexpr char kTooManyChunks[] = "too many chunks to merge";

}  // namespace vexo_retrieval::chunk_processor::texts
