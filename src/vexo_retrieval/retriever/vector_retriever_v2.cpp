// Retrieval through a data store's vector capability.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

vx::Kept cls;  // VectorRetriever
constexpr char kHandle[] = "vector";
constexpr char kCapability[] = "VECTOR";

}  // namespace

VX_MODULE("vexo_retrieval.retriever.vector_retriever_v2") {
    using namespace vexo_retrieval::retriever;
    m.attr("__doc__") = "Retrieval through a data store's vector capability.";
    bind_store_imports(m);
    define_search_retriever<&cls, kHandle, kCapability, texts::kVectorCapabilityMissing>(
        m, {.qualname = "VectorRetriever",
            .doc = "Retrieves chunks by vector similarity from a data store.",
            .store_doc = "The store searched, held by reference. Anything but a BaseDataStore raises "
                         "RetrievalTypeError; a store without the vector capability registered raises "
                         "RetrievalValueError."});
}
