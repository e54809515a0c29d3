// Vector retrieval for text-or-media queries, embedded by the store's own
// embedding invoker and searched as ready vectors.
#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;

vx::Kept cls;  // MultimodalVectorRetriever
vx::Globals globals;

nb::object validate_store(vx::Args& a) {
    nb::handle data_store = a["data_store"];
    nb::str message = nb::borrow<nb::str>(globals["NOT_MULTIMODAL_ERROR"]);
    nb::object vector = vx::getattr(globals["CapabilityType"], "VECTOR");
    if (!vx::contains(vx::getattr(data_store, "registered_capabilities"), vector)) vx::raise(vx::Coded::Value, message);
    nb::object em = vx::getattr(vx::getattr(data_store, "vector"), "em_invoker", nb::none());
    nb::object supported = vx::getattr(em, "_supported_attachments", vx::new_set());
    if (!vx::truthy(supported)) vx::raise(vx::Coded::Value, message);
    return nb::none();
}

nb::object init(vx::Args& a) {
    nb::handle data_store = a["data_store"];
    vx::Call().arg(data_store).super_method(cls, a["self"], "__init__");
    // Through this class itself: a subclass's own check does not replace it here.
    vx::Call().arg(data_store)(vx::getattr(cls, "_validate_store"));
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    nb::handle query = a["query"];
    bool batch = PyList_Check(query.ptr());
    co_return co_await vx::Call()
        .kw(batch ? vx::Name("queries") : vx::Name("query"), query)
        .kw("query_filter", a["query_filter"])
        .kw("top_k", a["top_k"])
        .kw("threshold", a["threshold"])
        .extra(a["kwargs"])
        .method(a["self"], batch ? vx::Name("_retrieve_batch") : vx::Name("_retrieve_single"));
}

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local handle = vx::getattr(vx::getattr(self, "data_store"), "vector");
    vx::Local vector;
    {
        vx::Local invoker = vx::getattr(handle, "em_invoker");
        vector = co_await vx::Call().arg(a["query"]).method(invoker, "invoke");
    }
    vx::Local options = vx::Call().arg(a["top_k"]).method(self, "_create_query_options");
    nb::object results = co_await vx::Call()
                             .kw("vector", vector)
                             .kw("filters", a["query_filter"])
                             .kw("options", options)
                             .extra(a["kwargs"])
                             .method(handle, "retrieve_by_vector");
    co_return vx::Call().arg(results).arg(a["threshold"]).method(self, "_apply_threshold_filter");
}

vx::Coro retrieve_batch(vx::Args a) {
    co_return co_await vx::Call()
        .kw("queries", a["queries"])
        .extra(a["kwargs"])
        .super_method(cls, a["self"], "_retrieve_batch");
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.multimodal_vector_retriever") {
    m.attr("__doc__") = "Vector retrieval for text or media queries embedded by the store's embedding invoker.";
    bind_store_imports(m);
    vx::reexport(m, "vexo_inference.schema.type_alias", {"EMContent"});
    vx::reexport(m, "vexo_retrieval.retriever.vector_retriever_v2", {"VectorRetriever"});
    m.attr("NOT_MULTIMODAL_ERROR") = vx::message(texts::kNotMultimodal);
    globals.bind(m);

    std::string query_doc =
        std::string(
            "Text or media content, turned into a vector by the store's embedding invoker exactly as "
            "given.") +
        kQueryListDoc;
    vx::ClassBody body(m, "MultimodalVectorRetriever",
                       "Retrieves chunks for text or media queries through the store's embedding invoker.");
    body.def("__init__",
             {"self",
              data_store_param("The store searched, held by reference. Anything but a BaseDataStore raises "
                               "RetrievalTypeError; a store without the vector capability, or whose embedding invoker "
                               "(`data_store.vector.em_invoker`) supports no attachments, raises RetrievalValueError."),
              vx::returns("None")},
             init, "Search `data_store` by the vectors its own embedding invoker makes, checked at once.")
        .def_static("_validate_store", {vx::arg("data_store").ann("BaseDataStore"), vx::returns("None")},
                    validate_store, "Refuse a store whose embedding invoker embeds no media.")
        .def("retrieve",
             {"self", vx::arg("query").ann("EMContent | list[EMContent]").doc(query_doc.c_str()), query_filter_param(),
              top_k_param(), threshold_param(),
              vx::kwargs("kwargs").ann("Any").doc(
                  "Handed unchanged to the store's search by vector; a `vector`, `filters` or `options` among "
                  "them raises TypeError (given twice) before the store is called."),
              vx::returns("list[Chunk] | list[list[Chunk]]")
                  .doc("The store's chunks for one query, in its order; for a list, one such list per query.")},
             retrieve, "Retrieve chunks for one query or for each query of a list.")
        .def("_retrieve_single",
             search_hook_params(vx::arg("query").ann("EMContent").doc("One query, embedded as given."),
                                Threshold::Taken, "list[Chunk]"),
             retrieve_single, "Embed one query, search the store by its vector; the threshold applies.")
        .def("_retrieve_batch",
             {"self", vx::arg("queries").ann("list[EMContent]"), vx::kwargs("kwargs").ann("Any"),
              vx::returns("list[list[Chunk]]")},
             retrieve_batch);
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("VectorRetriever")));
    declare_retrieve_shapes(cls, "EMContent", "list[EMContent]", {});
}
