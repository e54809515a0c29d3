// The error texts of filter extraction (and of the query check that the
// retrieval-parameter extractors share), as message templates: `{}` is where
// each value goes, in order.
#pragma once

namespace vexo_retrieval::filter_extractor::texts {

// BaseFilterExtractor, BaseRetrievalParameterExtractor
inline constexpr char kQueryNotText[] = "The query is empty or not a string. Pass a non-empty string and retry.";
// BaseFilterExtractor
inline constexpr char kExtractNotImplemented[] =
    "Subclasses must implement _extract(). Implement _extract() in the subclass and retry.";

// FieldDescriptor
inline constexpr char kNotJsonSchema[] =
    "python_type {} cannot be expressed as JSON Schema. Use a supported type and retry.";
// MetadataCatalog
inline constexpr char kPrefixNotAField[] =
    "`{}` does not refer to a field of the model. Use an existing field path and retry.";
inline constexpr char kPrefixUnannotated[] =
    "`{}` field has no type annotation. Add a type annotation to the field and retry.";
inline constexpr char kPrefixNotAModel[] = "`{}` is not a model. Use a field that holds a model and retry.";
inline constexpr char kUnionNotOptional[] =
    "Cannot map type {}: non-optional Union is not supported. Use an optional type or a single type and retry.";
inline constexpr char kUnsupportedScalar[] =
    "Cannot map type {}: unsupported scalar type. Use str, int, float, or bool and retry.";
inline constexpr char kNotAType[] = "Cannot map type {}: not a valid type. Use a supported type and retry.";
// FieldExtractionRule, RuleBasedFilterConfig (a pattern member given anything but a compiled pattern)
inline constexpr char kNotCompiled[] = "Expected a compiled regular expression.";

// RuleBasedFilterExtractor: construction
inline constexpr char kKeyNotInCatalog[] =
    "query_filter key {} is not in metadata_catalog; valid keys: {}. Use one of the valid keys and retry.";
inline constexpr char kOperatorNotAllowed[] =
    "field {}: operator {} is not in allowed_operators {}. Use one of the allowed operators and retry.";
// RuleBasedFilterExtractor: extraction
inline constexpr char kQueryRuleUnsupported[] =
    "query rule callable returned an unsupported value: {}. Return a string or None from the rule and retry.";
inline constexpr char kQueryRuleNoMatch[] =
    "query rule produced no match for input: {}. Adjust the rule pattern or the input and retry.";
inline constexpr char kQueryRuleEmpty[] =
    "query rule extracted empty string from input: {}. Adjust the rule pattern or the input and retry.";
inline constexpr char kCannotCoerce[] =
    "field {}: extracted value {} cannot be coerced to {}. Provide a value of the expected type and retry.";
inline constexpr char kCallableWrongType[] =
    "field {}: callable returned {}, expected {}. Provide a value of the expected type and retry.";
inline constexpr char kValueNotAllowed[] =
    "field {}: extracted value {} is not in allowed_values {}. Use one of the allowed values and retry.";
inline constexpr char kElementCannotCoerce[] =
    "field {}: list element {} cannot be coerced to {}. Provide a value of the expected type and retry.";
inline constexpr char kElementNotAllowed[] =
    "field {}: list element {} is not in allowed_values {}. Use only allowed values and retry.";
inline constexpr char kOptionsUnsupported[] =
    "The query_options callable returned an unsupported value. Return valid query options and retry.";

// LMFilterExtractor
inline constexpr char kInvokerSchemaNotResult[] =
    "lm_invoker.response_schema must be a subclass of FilterExtractionResult, got {}. Use a schema that matches the "
    "invoker and retry.";
inline constexpr char kSchemaNotResult[] =
    "response_schema must be a subclass of FilterExtractionResult, got {}. Use a FilterExtractionResult subclass and "
    "retry.";
inline constexpr char kNoStructuredOutput[] =
    "The language model did not return a structured output. Use a language model that supports structured output "
    "and retry.";

}  // namespace vexo_retrieval::filter_extractor::texts
