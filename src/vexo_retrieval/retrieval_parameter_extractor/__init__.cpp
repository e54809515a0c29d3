// The retrieval-parameter extraction package: re-exports the language-model extractor.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.retrieval_parameter_extractor") {
    m.attr("__doc__") = "Retrieval-parameter extraction from natural-language queries.";
    vx::reexport_all(m, "vexo_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor",
                     {"LMBasedRetrievalParameterExtractor"});
}
