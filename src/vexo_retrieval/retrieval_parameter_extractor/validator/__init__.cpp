// The validator package: ready-made rules, imported from their own modules.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.retrieval_parameter_extractor.validator") {
    m.attr("__doc__") = "Validation schema for retrieval parameter extractor.";
}
