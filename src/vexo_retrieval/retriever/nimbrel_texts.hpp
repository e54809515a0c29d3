// The error and log texts of the web-search retriever, as message templates
// (`{}` where a value goes), and the forms of the chunk ids it makes.
#pragma once

namespace vexo_retrieval::retriever::nimbrel_texts {

// NimbrelWebRetriever: construction
inline constexpr char kMissingBaseUrl[] =
    "The base URL is missing. Provide base_url or set the NIMBREL_BASE_URL environment variable, and retry.";
inline constexpr char kMissingToken[] =
    "The token is missing. Provide token or set the NIMBREL_TOKEN environment variable, and retry.";

// NimbrelWebRetriever: search
inline constexpr char kEmptyQuery[] = "Empty query provided to NimbrelWebRetriever";
inline constexpr char kSearchFailed[] = "Error retrieving web search results";

// NimbrelWebRetriever: page tools, each followed by the error's text
inline constexpr char kUrlsFailed[] = "Error retrieving web URLs: {}";
inline constexpr char kMapFailed[] = "Error mapping website: {}";
inline constexpr char kFetchFailed[] = "Error fetching web page: {}";
inline constexpr char kSnippetsFailed[] = "Error extracting page snippets: {}";
inline constexpr char kKeypointsFailed[] = "Error extracting page keypoints: {}";

// What stands for the token wherever a logged error quotes it.
inline constexpr char kMaskedToken[] = "[token]";

// Ids of the chunks made without one: the item's position, then hash(source).
inline constexpr char kSearchResultId[] = "web_search_{}_{}";
inline constexpr char kSnippetId[] = "snippet_{}_{}";
inline constexpr char kKeypointId[] = "keypoint_{}_{}";

}  // namespace vexo_retrieval::retriever::nimbrel_texts
