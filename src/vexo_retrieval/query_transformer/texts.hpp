// The error and log texts of the query transformers, as message templates
// (`{}` where a value goes, filled by vx::message).
#pragma once

namespace vexo_retrieval::query_transformer::texts {

// BaseQueryTransformer
inline constexpr char kSingleOutput[] =
    "`return_str=True` is not supported by this transformer. Only X-to-One transformers support single-string output. "
    "Set `return_str=False` or use an X-to-One transformer, and retry.";
inline constexpr char kBadQueryType[] =
    "The `query` must be a non-empty string, list of strings, or dictionary. Pass one of these types and retry.";
inline constexpr char kBlankQuery[] = "The `query` must be a non-empty string. Pass a non-empty string and retry.";
inline constexpr char kUnknownPolicy[] = "Unknown error handling strategy: {}. Use a supported strategy and retry.";
inline constexpr char kExactlyOneModel[] =
    "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry.";
inline constexpr char kFallbacksWithProcessor[] =
    "fallback_lms cannot be combined with lm_request_processor. Remove fallback_lms or use lm_invoker instead, and "
    "retry.";
inline constexpr char kProcessorDeprecated[] =
    "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead.";
inline constexpr char kKeyNotFound[] =
    "Key {} not found in the language model output. Update the output schema or the key name and retry.";
inline constexpr char kUnsupportedOutput[] =
    "The language model returned an unsupported output. Use a language model that returns text or structured output "
    "and retry.";

// OneToOneQueryTransformer
inline constexpr char kNotAString[] =
    "The extraction result is not a string: {}. Update the extractor to return a string and retry.";

// OneToManyQueryTransformer, ManyToOneQueryTransformer
inline constexpr char kNotStringOrList[] =
    "The extraction result is not a string or list: {}. Update the extractor to return a string or list and retry.";
inline constexpr char kNonStringItems[] =
    "Expected list of strings, but found non-string items in: {}. Update the extractor to return only strings and "
    "retry.";

// ManyToOneQueryTransformer
inline constexpr char kUnsupportedQueryType[] =
    "The query type is unsupported. Pass a string, list of strings, or dictionary and retry.";

// TextToSQLQueryTransformer
inline constexpr char kModelPathsMixed[] =
    "The lm_request_processor path and the lm_invoker path cannot be combined. Use only one of them and retry.";
inline constexpr char kRepairModelNeeded[] =
    "retry_lm_request_processor or retry_lm_invoker must be provided when max_retries is greater than 0. Provide a "
    "retry language model and retry.";
inline constexpr char kNegativeRetries[] = "max_retries must not be negative, got {}. Pass 0 or more and retry.";
inline constexpr char kSlotForwarded[] =
    "retry_params cannot forward a field named slot, which selects the repair model. Rename the field and retry.";
inline constexpr char kValidationFailed[] = "Query validation failed on attempt {}: {}";
inline constexpr char kNotOneStatement[] =
    "Invalid SQL query generated: {}. The text holds {} statements, and exactly one is allowed. Write a single "
    "statement and retry.";
inline constexpr char kRepairNotAString[] =
    "The extracted SQL is not a string: {}. Update the extractor to return a string and retry.";
inline constexpr char kRetriesExhausted[] =
    "Failed to generate a valid query after {} retries. Check the language model and the schema, then retry.";

}  // namespace vexo_retrieval::query_transformer::texts
