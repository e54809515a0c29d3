// The error and log texts of retrieval-parameter extraction. The query check's
// text is the filter extractors' (filter_extractor/texts.hpp).
#pragma once

namespace vexo_retrieval::retrieval_parameter_extractor::texts {

// BaseRetrievalParameterExtractor
inline constexpr char kInvalidValidator[] =
    "Invalid validator. Pass a JSON Schema dictionary or a Pydantic model class and retry.";
inline constexpr char kExtractionFailed[] =
    "Parameter extraction failed. Check the language model configuration and retry.";
// The debug text of a caught error whose own text cannot be made (the
// interpreter's words for it in a traceback).
inline constexpr char kUnprintableError[] = "<exception str() failed>";

// LMBasedRetrievalParameterExtractor: logged lazily (vx::log_lazily), with the
// failure's class name and the failure.
inline constexpr char kFailedReturningEmpty[] = "Parameter extraction failed, returning an empty dictionary: {}: {}";

}  // namespace vexo_retrieval::retrieval_parameter_extractor::texts
