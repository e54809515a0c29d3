// Retrieval through a data store's hybrid capability.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

vx::Kept cls;  // HybridRetriever
constexpr char kHandle[] = "hybrid";
constexpr char kCapability[] = "HYBRID";

}  // namespace

VX_MODULE("vexo_retrieval.retriever.hybrid_retriever") {
    using namespace vexo_retrieval::retriever;
    m.attr("__doc__") = "Retrieval through a data store's hybrid capability.";
    bind_store_imports(m);
    define_search_retriever<&cls, kHandle, kCapability, texts::kHybridCapabilityMissing>(
        m, {.qualname = "HybridRetriever",
            .doc = "Retrieves chunks by the data store's hybrid search.",
            .store_doc = "The store searched, held by reference. Anything but a BaseDataStore raises "
                         "RetrievalTypeError; a store without the hybrid capability registered raises "
                         "RetrievalValueError.",
            .single_query_required = true});
}
