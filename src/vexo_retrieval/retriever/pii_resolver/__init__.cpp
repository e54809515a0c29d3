// The PII resolver package: the anonymisation record and the metadata-map resolver.
#include "interop/interop.hpp"

VX_PACKAGE("vexo_retrieval.retriever.pii_resolver") {
    m.attr("__doc__") = "PII Resolver package for handling Personally Identifiable Information in retrievals.";
    vx::reexport_all(m, "vexo_retrieval.retriever.pii_resolver.metadata_pii_resolver", {"MetadataPIIResolver"});
    vx::reexport_all(m, "vexo_retrieval.retriever.pii_resolver.base", {"AnonymizationResult"});
}
