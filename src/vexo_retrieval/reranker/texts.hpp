// The rerankers' own error and log texts, as message templates filled with
// vx::message (`{}` where each value goes, `{{` and `}}` for a brace).
#pragma once

namespace vexo_retrieval::reranker::texts {

// BaseReranker (also the query check of SimilarityReranker and DMReranker)
inline constexpr char kChunksNotAList[] =
    "The chunks for reranker must be a `list` of chunks. Pass a list of chunks and retry.";
inline constexpr char kQueryNotText[] =
    "The query for reranker must be a non-empty `str`. Pass a non-empty string and retry.";

// The HTTP rerankers (JinaReranker, TEIReranker)
inline constexpr char kBearer[] = "Bearer {}";
inline constexpr char kFailed[] =
    "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.";

// The service rerankers' progress (JinaReranker, CohereBedrockReranker): chunk count, query, model
inline constexpr char kReranking[] = "Reranking {} chunks using query: '{}' with model {}";
// Input count, result count
inline constexpr char kReranked[] = "Successfully reranked {} chunks, returning {} results";

// JinaReranker
inline constexpr char kJinaInitialized[] = "Successfully initialized JinaReranker with model {}";
inline constexpr char kJinaApiKeyMissing[] =
    "The API key is missing or empty. Provide api_key or set the JINA_API_KEY environment variable, and retry.";
inline constexpr char kJinaUnexpectedResponse[] =
    "The reranker service returned an unexpected response. Check the service configuration and retry.";
inline constexpr char kJinaFallback[] = "Failed to rerank chunks with Jina API: {}, falling back to original chunks";

// Jina error translation: the combined class's name (the provider class's
// name after "Jina"), and its message (status, response body)
inline constexpr char kJinaCompatName[] = "Jina{}";
inline constexpr char kJinaStatus[] = "Jina API returned status [{}]: {}";

// Legacy Jina errors: what editors and type checkers show for each class
inline constexpr char kJinaAPIErrorDeprecated[] =
    "JinaAPIError is deprecated; catch vexo_inference.exceptions.BaseInvokerError instead.";
inline constexpr char kJinaServerErrorDeprecated[] =
    "JinaServerError is deprecated; catch ProviderInternalError or ProviderOverloadedError of "
    "vexo_inference.exceptions instead.";
inline constexpr char kJinaClientErrorDeprecated[] =
    "JinaClientError is deprecated; catch ProviderInvalidArgsError, ProviderAuthError, ModelNotFoundError or "
    "ProviderRateLimitError of vexo_inference.exceptions instead.";

// TEIReranker
inline constexpr char kTeiQueryMissing[] =
    "'TEIReranker' requires a non-empty query to rerank the chunks. Pass a non-empty query and retry.";
inline constexpr char kTeiCredentialsTogether[] =
    "Basic credentials and an API key cannot be used together. Pass either username and password or api_key, "
    "then retry.";
inline constexpr char kTeiServiceError[] =
    "The reranker service returned an error. Check the service configuration and connection, then retry.";
inline constexpr char kTeiFallback[] = "Failed to rerank chunks, falling back to original chunks.";

// DMReranker
inline constexpr char kDmTopN[] = "top_n must be greater than zero. Pass a positive integer and retry.";
inline constexpr char kDmQuestion[] =
    "relevance_question must be a `score` question with at least two criteria and string instructions containing "
    "`{{document}}`. Add the `{{document}}` placeholder to the template and retry.";
// A question's name: QUESTION_PREFIX, then the chunk's position
inline constexpr char kDmQuestionName[] = "{}{}";
// The question's name, in its printable form
inline constexpr char kDmMissingAnswer[] =
    "DM response is missing answer for {}. Check the question definitions and the model output, then retry.";
inline constexpr char kDmNotAScore[] =
    "The answer for question {} is not a score. Check the question definitions and the model output, then retry.";
// The question's name (printable form), the grade, the highest grade
inline constexpr char kDmInvalidScore[] =
    "Invalid DM score for {}: {}; expected 0..{}. Check the scoring instructions and retry.";

// SimilarityReranker (the callable check also SimilarityBasedReranker's)
inline constexpr char kSimilarityFuncNotCallable[] = "similarity_func must be a callable. Pass a callable and retry.";
inline constexpr char kContentNotText[] =
    "The chunk content for similarity reranker must be a `str`. Pass chunks with text content and retry.";
inline constexpr char kCacheInconsistent[] = "The query embedding cache is inconsistent. Clear the cache and retry.";

// SimilarityBasedReranker
inline constexpr char kSimilarityBasedDeprecated[] =
    "SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8.";

// CohereBedrockReranker
inline constexpr char kCohereCredentials[] =
    "The AWS credentials are missing or empty. Provide access_key_id and secret_access_key, or set the "
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, and retry.";
// Model, region
inline constexpr char kCohereInitialized[] =
    "Successfully initialized CohereBedrockReranker with model {} in region {}";
inline constexpr char kCohereNoChunks[] = "No chunks provided for reranking, returning empty list";
inline constexpr char kCohereOneChunk[] = "Only 1 chunk provided, skipping reranking";
inline constexpr char kCohereFallback[] =
    "Failed to rerank chunks with Cohere Bedrock: {}, falling back to original chunks";
inline constexpr char kCohereFailed[] = "Failed to rerank chunks with Cohere Bedrock: {}";

}  // namespace vexo_retrieval::reranker::texts
