// Retrieval through a data store's full-text capability, with or without a query.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;

vx::Kept cls;  // FulltextRetriever
constexpr char kCapability[] = "FULLTEXT";
vx::Globals globals;

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    // Later entries replace earlier ones: an extra `filters` or `options` wins.
    nb::dict arguments = vx::new_dict();
    arguments[globals["PARAM_FILTERS"]] = a["query_filter"];
    arguments[globals["PARAM_OPTIONS"]] = vx::Call().arg(a["top_k"]).method(self, "_create_query_options");
    arguments.update(a["kwargs"]);
    if (!query.is_none()) arguments[globals["PARAM_QUERY"]] = query;
    vx::Local kwargs = std::move(arguments);
    vx::Local handle = vx::getattr(vx::getattr(self, "data_store"), "fulltext");
    co_return co_await vx::Call().extra(kwargs).method(handle, "retrieve");
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.fulltext_retriever") {
    m.attr("__doc__") = "Retrieval through a data store's full-text capability.";
    bind_store_imports(m);
    vx::reexport(m, "vexo_retrieval.constants", {"PARAM_FILTERS", "PARAM_OPTIONS", "PARAM_QUERY"});
    globals.bind(m);
    nb::object base = vx::import_from("vexo_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever");
    m.attr("DatastoreChunkRetriever") = base;
    vx::ClassBody body(m, "FulltextRetriever",
                       "Retrieves chunks by full-text search, or by filter alone, from a data store.");
    std::string query_doc =
        std::string(
            "The text searched for. Defaults to None: a search by filter alone, with no `query` keyword "
            "for the store; an empty string is a query.") +
        kQueryListDoc;
    body.def("__init__",
             {"self",
              data_store_param("The store searched, held by reference. Anything but a BaseDataStore raises "
                               "RetrievalTypeError; a store without the fulltext capability registered "
                               "raises RetrievalValueError."),
              vx::returns("None")},
             init_with_capability<&cls, kCapability, texts::kFulltextCapabilityMissing>,
             "Search `data_store`, checked at once.")
        .def("retrieve",
             {"self", vx::arg("query", nb::none()).ann("str | list[str] | None").doc(query_doc.c_str()),
              query_filter_param(), top_k_param(),
              vx::kwargs("kwargs").ann("Any").doc(
                  "Handed to the store's search call after `filters` and `options`, which a keyword of the same "
                  "name replaces. This retriever filters no score: a `threshold` goes to the store too."),
              vx::returns("list[Chunk] | list[list[Chunk]]")
                  .doc("The store's chunks for one query, unchanged; for a list, one such list per query.")},
             retrieve_through_base<&cls, keyword::query_filter, keyword::top_k>,
             "Retrieve chunks for one query, a list of queries, or by filter alone.")
        .def("_retrieve_single",
             search_hook_params(vx::arg("query", nb::none())
                                    .ann("str | None")
                                    .doc("One query, handed to the store's search as `query`; None sends no `query`."),
                                Threshold::Absent, "list[Chunk]"),
             retrieve_single, "Search the store once for one query; its list comes back unchanged.");
    cls = vx::define_class(m, body, nb::make_tuple(base));
    declare_retrieve_shapes(cls, "str | None", "list[str]", {.one_optional = true, .threshold = Threshold::Absent});
}
