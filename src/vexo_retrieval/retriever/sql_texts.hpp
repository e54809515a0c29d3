// The error and log texts of the SQL retrievers, both generations, as message
// templates (`{}` where a value goes, filled by vx::message).
#pragma once

namespace vexo_retrieval::sql::texts {

// Both generations: the caller's SQL, the model's output and the attempts
inline constexpr char kEmptyQuery[] = "The input query is empty or not a string. Pass a non-empty string and retry.";
inline constexpr char kUnsupportedOutput[] =
    "The language model returned an unsupported output. Use a language model that returns text or structured "
    "output and retry.";
inline constexpr char kMissingModel[] =
    "A retry language model is missing. Provide lm_request_processor when max_retries is greater than 0 and retry.";
inline constexpr char kTooManyRetries[] = "max_retries is too large. Use a smaller number and retry.";
inline constexpr char kFailedAttempt[] = "Query execution failed on attempt {}: {}";
inline constexpr char kNotAString[] =
    "The extracted SQL is not a string: {}. Update the extractor to return a string and retry.";

// Both generations: the statement a language model wrote
inline constexpr char kStatementNotStr[] =
    "The SQL query must be a string, got {}. Pass the SQL text as a string and retry.";
inline constexpr char kStatementCount[] =
    "The SQL text holds {} statements, and exactly one can run. Pass a single statement and retry.";
inline constexpr char kMarker[] =
    "The SQL query holds '{}', which ends a statement or marks a comment on some database engines, even inside "
    "quoted text. Write one statement without comments or statement separators, and without '{}' in strings, names "
    "or operators either, and retry.";

// BaseSQLRetriever
inline constexpr char kFilterIgnored[] = "query_filter is not used in SQL retrieval and will be ignored.";

// BasicSQLRetriever
inline constexpr char kRetriesExhausted[] =
    "Failed to retrieve data after {} attempts ({} retries). Check the SQL query and database connection, then "
    "retry.";

// The deprecated generation: BaseSQLRetriever and BasicSQLRetriever
inline constexpr char kDeprecated[] = "{} is deprecated since 0.6.5 and will be removed in 0.7.0. {}";
inline constexpr char kUseCurrentBase[] =
    "Use BaseSQLRetriever from vexo_retrieval.retriever.sql_retriever_v2 instead.";
inline constexpr char kUseCurrentBasic[] =
    "Use BasicSQLRetriever from vexo_retrieval.retriever.basic_sql_retriever_v2 instead.";
inline constexpr char kAttemptsExhausted[] =
    "Failed to retrieve data after {} attempts. Check the SQL query and database connection, then retry.";

}  // namespace vexo_retrieval::sql::texts
