// The filter-extraction package: re-exports the extractors and their records.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.filter_extractor") {
    m.attr("__doc__") = "Filter extraction from natural-language queries.";
    vx::reexport(m, "vexo_retrieval.filter_extractor.lm_filter_extractor", {"LMFilterExtractor"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.rule_based_filter_extractor", {"RuleBasedFilterExtractor"});
    vx::reexport(m, "vexo_retrieval.filter_extractor.schema",
                 {"ExtractorRule", "FieldDescriptor", "FieldExtractionRule", "FieldKey", "FilterExtractionResult",
                  "MetadataCatalog", "RuleBasedFilterConfig"});
    vx::set_all(m, {"ExtractorRule", "FieldDescriptor", "FieldExtractionRule", "FieldKey", "FilterExtractionResult",
                    "LMFilterExtractor", "MetadataCatalog", "RuleBasedFilterConfig", "RuleBasedFilterExtractor"});
}
