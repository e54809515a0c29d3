// The filter-extraction package: re-exports the extractors and their records.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.filter_extractor") {
    m.attr("__doc__") = "Filter extraction from natural-language queries.";
    // __all__ is in alphabetical order, so the schema's names come in two calls.
    vx::reexport_all(m, "vexo_retrieval.filter_extractor.schema",
                     {"ExtractorRule", "FieldDescriptor", "FieldExtractionRule", "FieldKey", "FilterExtractionResult"});
    vx::reexport_all(m, "vexo_retrieval.filter_extractor.lm_filter_extractor", {"LMFilterExtractor"});
    vx::reexport_all(m, "vexo_retrieval.filter_extractor.schema", {"MetadataCatalog", "RuleBasedFilterConfig"});
    vx::reexport_all(m, "vexo_retrieval.filter_extractor.rule_based_filter_extractor", {"RuleBasedFilterExtractor"});
}
