// Retrieval through a data store's full-text capability, with or without a query.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;

PyObject* cls = nullptr;  // FulltextRetriever
constexpr char kCapability[] = "FULLTEXT";
constexpr char kPrefix[] = "`data_store` must have fulltext capability registered. Registered capabilities: ";
vx::Globals globals;

vx::Coro retrieve(vx::Args a) {
    // a: self, query, query_filter, top_k, kwargs
    co_return co_await vx::Call().arg(a[1]).kw("query_filter", a[2]).kw("top_k", a[3]).extra(a[4]).super_method(
        cls, a[0], "retrieve");
}

vx::Coro retrieve_single(vx::Args a) {
    // a: self, query, query_filter, top_k, kwargs
    nb::object options = vx::Call().arg(a[3]).method(a[0], "_create_query_options");
    // Later entries replace earlier ones: an extra `filters` or `options` wins.
    nb::dict arguments;
    arguments[globals["PARAM_FILTERS"]] = a[2];
    arguments[globals["PARAM_OPTIONS"]] = options;
    if (PyDict_Update(arguments.ptr(), a[4].ptr()) < 0) vx::throw_error_already_set();
    if (!a[1].is_none()) arguments[globals["PARAM_QUERY"]] = a[1];
    vx::Local kwargs = std::move(arguments);
    vx::Local handle = vx::getattr(vx::getattr(a[0], "data_store"), "fulltext");
    co_return co_await vx::Call().extra(kwargs).method(handle, "retrieve");
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.fulltext_retriever", false) {
    m.attr("__doc__") = "Retrieval through a data store's full-text capability.";
    bind_store_imports(m);
    vx::reexport(m, "vexo_retrieval.constants", {"PARAM_FILTERS", "PARAM_OPTIONS", "PARAM_QUERY"});
    globals.bind(m);
    nb::object base = vx::import_from("vexo_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever");
    m.attr("DatastoreChunkRetriever") = base;
    vx::ClassBody body("vexo_retrieval.retriever.fulltext_retriever", "FulltextRetriever",
                       "Retrieves chunks by full-text search, or by filter alone, from a data store.");
    body.def("__init__", {"self", "data_store"}, init_with_capability<&cls, kCapability, kPrefix>)
        .def("retrieve",
             {"self", vx::arg("query", nb::none()), vx::arg("query_filter", nb::none()), vx::arg("top_k", nb::none()),
              vx::kwargs("kwargs")},
             retrieve, "Retrieve chunks for one query, a list of queries, or by filter alone.")
        .def("_retrieve_single",
             {"self", vx::arg("query", nb::none()), vx::arg("query_filter", nb::none()), vx::arg("top_k", nb::none()),
              vx::kwargs("kwargs")},
             retrieve_single);
    nb::object result = vx::make_class(body, nb::make_tuple(base));
    Py_XSETREF(cls, result.inc_ref().ptr());
    m.attr("FulltextRetriever") = result;
}
