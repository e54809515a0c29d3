// Retrieval through a data store's hybrid capability.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

vx::Kept cls;  // HybridRetriever
constexpr char kHandle[] = "hybrid";
constexpr char kCapability[] = "HYBRID";
constexpr char kPrefix[] = "`data_store` must have hybrid capability registered. Registered capabilities: ";

}  // namespace

VX_MODULE("vexo_retrieval.retriever.hybrid_retriever", false) {
    using namespace vexo_retrieval::retriever;
    m.attr("__doc__") = "Retrieval through a data store's hybrid capability.";
    bind_store_imports(m);
    define_search_retriever<&cls, kHandle, kCapability, kPrefix>(
        m, "HybridRetriever", "Retrieves chunks by the data store's hybrid search.", true,
        "The store searched, held by reference. Anything but a BaseDataStore raises RetrievalTypeError; a store "
        "without the hybrid capability registered raises RetrievalValueError.");
}
