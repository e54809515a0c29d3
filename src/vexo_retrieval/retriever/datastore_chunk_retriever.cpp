// The chunk retriever over one data store: the store's type test, query options
// from top_k, and the score threshold.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

namespace nb = nanobind;

vx::Kept cls;  // DatastoreChunkRetriever
vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], data_store = a["data_store"];
    vx::Call().super_method(cls, self, "__init__");
    if (!vx::isinstance(data_store, globals["BaseDataStore"]))
        vx::raise(vx::Coded::Type, vx::message(vexo_retrieval::retriever::texts::kInvalidDataStore));
    vx::setattr(self, "data_store", data_store);
    return nb::none();
}

nb::object apply_threshold_filter(vx::Args& a) {
    nb::handle results = a["results"], threshold = a["threshold"];
    if (threshold.is_none()) return nb::borrow(results);
    return vexo_retrieval::retriever::scored_at_least(results, threshold);
}

nb::object create_query_options(vx::Args& a) {
    nb::handle top_k = a["top_k"];
    if (top_k.is_none()) return nb::none();
    return vx::Call().kw("limit", top_k)(globals["QueryOptions"]);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.datastore_chunk_retriever") {
    m.attr("__doc__") = "The chunk retriever over one data store.";
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter", "QueryOptions"});
    vx::reexport(m, "vexo_datastore.data_store.base", {"BaseDataStore"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError"});
    vx::reexport(m, "vexo_retrieval.retriever.retriever", {"BaseRetriever"});
    globals.bind(m);

    vx::ClassBody body(m, "DatastoreChunkRetriever", "A retriever of chunks from one data store.");
    body.annotate("data_store", "BaseDataStore");
    body.def("__init__",
             {"self",
              vx::arg("data_store")
                  .ann("BaseDataStore")
                  .doc("The store searched, held by reference in `data_store`. Anything but a BaseDataStore, "
                       "None included, raises RetrievalTypeError."),
              vx::returns("None")},
             init, "Search `data_store`; the logger is set first, then the store checked.")
        .def("_apply_threshold_filter",
             {"self", vx::arg("results").ann("list[Chunk]"), vx::arg("threshold").ann("float | None"),
              vx::returns("list[Chunk]")},
             apply_threshold_filter,
             "The chunks whose score is present and at least the threshold; the list itself without a threshold.")
        .def("_create_query_options", {"self", vx::arg("top_k").ann("int | None"), vx::returns("QueryOptions | None")},
             create_query_options, "QueryOptions limited to top_k, or None without top_k.");
    cls = vx::define_class(
        m, body, nb::make_tuple(vexo_retrieval::retriever::over_list_of(m.attr("BaseRetriever"), m.attr("Chunk"))));
}
