// What the retrievers share: the score threshold, the capability test of
// construction and the one-call searches of the data-store retrievers' hooks,
// the keyword hand-off of the composite retrievers, and the parameters that
// several retrievers declare.
#pragma once

#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/texts.hpp"

namespace vexo_retrieval::retriever {

namespace nb = nanobind;

// The items whose `score` is present and at least `threshold`, in their order:
// the score threshold of every retriever.
inline nb::object scored_at_least(nb::handle items, nb::handle threshold) {
    bool fast = PyFloat_CheckExact(threshold.ptr());
    double t = fast ? PyFloat_AS_DOUBLE(threshold.ptr()) : 0.0;
    nb::list kept = vx::new_list();
    vx::for_each(items, [&](nb::handle item) {
        nb::object score = vx::getattr(item, "score");
        if (score.is_none()) return;
        PyObject* s = score.ptr();
        bool keep = fast && PyFloat_CheckExact(s) ? PyFloat_AS_DOUBLE(s) >= t : vx::compare(score, threshold, Py_GE);
        if (keep) kept.append(item);
    });
    return kept;
}

// Raises RetrievalValueError with `prefix` + str(registered capabilities) + the
// advice (texts::kCapabilityMissing), unless `capability` (a CapabilityType
// member name) is registered. `prefix` is one of the capability texts
// (texts::kVectorCapabilityMissing, ...).
inline void require_capability(nb::handle data_store, vx::Name capability, vx::Template<0> prefix) {
    nb::object type = vx::import_from("vexo_datastore.data_store.base", "CapabilityType");
    nb::object member = vx::getattr(type, capability);
    if (vx::contains(vx::getattr(data_store, "registered_capabilities"), member)) return;
    nb::object registered = vx::getattr(data_store, "registered_capabilities");  // read again for the message
    vx::raise(vx::Coded::Value, vx::message(texts::kCapabilityMissing, vx::message(prefix), registered));
}

// The keyword arguments a composite retriever hands to each child: the
// caller's, less top_k, threshold and query_filter (names compared as the host
// compares them), then top_k, then query_filter only when there is one.
// Walked as the host walks items(): a name's comparison runs host code, which
// may change the dict, so each entry is held and a change of size raises.
inline nb::dict child_kwargs(nb::handle kwargs, nb::handle top_k, nb::handle query_filter) {
    nb::handle top_k_key = vx::intern("top_k"), threshold_key = vx::intern("threshold"),
               filter_key = vx::intern("query_filter");
    nb::dict out = vx::new_dict();
    vx::for_each_item(kwargs, [&](nb::handle key, nb::handle value) {
        if (vx::compare(key, top_k_key, Py_EQ) || vx::compare(key, threshold_key, Py_EQ) ||
            vx::compare(key, filter_key, Py_EQ))
            return;
        out[key] = value;
    });
    out[top_k_key] = top_k;
    if (!query_filter.is_none()) out[filter_key] = query_filter;
    return out;
}

// Base[list[Item]]: a generic base parametrised by a list, as a class statement writes it.
inline nb::object over_list_of(nb::handle base, nb::handle item) { return vx::getitem(base, vx::list_of(item)); }

// The parameters that several retrievers declare, each declared once. The
// data-store retrievers' explanations are the defaults; a retriever that gives
// a parameter another meaning passes its own.
inline constexpr char kQueryFilterType[] = "FilterClause | QueryFilter | None";
inline vx::Param query_filter_param(const char* doc) {
    return vx::arg("query_filter", nb::none()).ann(kQueryFilterType).doc(doc);
}
inline vx::Param query_filter_param() {
    return query_filter_param(
        "The data store's metadata filter, handed to the search as `filters`. Defaults to None: no filter.");
}
inline vx::Param top_k_param() {
    return vx::arg("top_k", nb::none())
        .ann("int | None")
        .doc(
            "The most chunks to return per query, handed to the store as QueryOptions(limit=top_k) without a "
            "range check of its own. Defaults to None: the store's default limit.");
}
inline vx::Param threshold_param() {
    return vx::arg("threshold", nb::none())
        .ann("float | None")
        .doc(
            "The lowest score kept, inclusive; a chunk without a score is dropped. Defaults to None: the "
            "store's list as it is.");
}
// `doc`: what the store must offer besides being a BaseDataStore.
inline vx::Param data_store_param(const char* doc) { return vx::arg("data_store").ann("BaseDataStore").doc(doc); }
inline constexpr char kQueryListDoc[] =
    " A list of queries is searched concurrently, one result list per query, in order; anything else, a tuple "
    "included, is one query.";

// The names of the keywords that retrieve overrides hand on (see retrieve_through_base).
namespace keyword {
inline constexpr char query_filter[] = "query_filter";
inline constexpr char top_k[] = "top_k";
inline constexpr char threshold[] = "threshold";
}  // namespace keyword

// retrieve(self, query, <Keywords>..., **kwargs) of a retriever that only
// declares typed keywords: super(*Cls, self).retrieve(query, <each keyword by
// its name>, **kwargs), awaited.
//     retrieve_through_base<&cls, keyword::query_filter, keyword::top_k>
template <vx::Kept* Cls, const auto&... Keywords>
vx::Coro retrieve_through_base(vx::Args a) {
    vx::Call call;
    call.arg(a["query"]);
    (call.kw(Keywords, a[Keywords]), ...);
    co_return co_await call.extra(a["kwargs"]).super_method(*Cls, a["self"], "retrieve");
}

// data_store.<handle>.retrieve(query=..., filters=..., options=options,
// **kwargs), not yet awaited: the one search call of every data-store hook.
inline nb::object store_search(nb::handle self, vx::Name handle, nb::handle query, nb::handle filters,
                               nb::handle options, nb::handle kwargs) {
    nb::object store_handle = vx::getattr(vx::getattr(self, "data_store"), handle);
    return vx::Call()
        .kw("query", query)
        .kw("filters", filters)
        .kw("options", options)
        .extra(kwargs)
        .method(store_handle, "retrieve");
}

// store_search with options=self._create_query_options(top_k): the search of
// the vector, hybrid and parent-document hooks.
inline nb::object search_call(nb::handle self, vx::Name handle, nb::handle query, nb::handle query_filter,
                              nb::handle top_k, nb::handle kwargs) {
    nb::object options = vx::Call().arg(top_k).method(self, "_create_query_options");
    return store_search(self, handle, query, query_filter, options, kwargs);
}

// _retrieve_single(self, query, query_filter, top_k, threshold, **kwargs) of the
// vector and hybrid retrievers: one search on data_store.<Handle>, then the threshold.
template <const char* Handle>
vx::Coro search_with_threshold(vx::Args a) {
    nb::handle self = a["self"];
    nb::object results = co_await search_call(self, Handle, a["query"], a["query_filter"], a["top_k"], a["kwargs"]);
    co_return vx::Call().arg(results).arg(a["threshold"]).method(self, "_apply_threshold_filter");
}

// __init__(self, data_store): the base class's constructor, then the capability
// test (`Prefix`: the check's text, texts::kVectorCapabilityMissing, ...).
template <vx::Kept* Cls, const char* Capability, const char* Prefix>
nb::object init_with_capability(vx::Args& a) {
    nb::handle data_store = a["data_store"];
    vx::Call().arg(data_store).super_method(*Cls, a["self"], "__init__");
    require_capability(data_store, Capability, Prefix);
    return nb::none();
}

// The parameters of a data-store retriever's _retrieve_single (and of its
// typed retrieve shapes) around `query`: query_filter, top_k, the threshold
// when it is taken, **kwargs, and the result's type.
enum class Threshold { Taken, Absent };
inline std::vector<vx::Param> search_hook_params(vx::Param query, Threshold threshold, const char* result) {
    std::vector<vx::Param> params{"self", query, query_filter_param(), top_k_param()};
    if (threshold == Threshold::Taken) params.push_back(threshold_param());
    params.push_back(vx::kwargs("kwargs").ann("Any").doc("Handed unchanged to the store's search call."));
    params.push_back(vx::returns(result));
    return params;
}

// The parameters of a typed overload declaration: a stub shows the
// implementation's docstring under each declaration unless the declaration has
// one of its own, so they carry no explanations.
inline std::vector<vx::Param> overload_params(std::vector<vx::Param> params) {
    for (vx::Param& p : params) p.description = nullptr;
    return params;
}

// How a data-store retriever's retrieve is typed: whether the one-query shape's
// query defaults to None, and whether a threshold is taken.
struct RetrieveShapes {
    bool one_optional = false;
    Threshold threshold = Threshold::Taken;
};

// The two typed shapes of a data-store retriever's retrieve: a query of type
// `one` gives a list of chunks, a list of queries, of type `many`, one list per query.
inline void declare_retrieve_shapes(nb::handle cls, const char* one, const char* many, RetrieveShapes shapes) {
    vx::Param single = shapes.one_optional ? vx::arg("query", nb::none()) : vx::arg("query");
    vx::declare_overloads(
        vx::getattr(cls, "retrieve"),
        {overload_params(search_hook_params(single.ann(one), shapes.threshold, "list[Chunk]")),
         overload_params(search_hook_params(vx::arg("query").ann(many), shapes.threshold, "list[list[Chunk]]"))});
}

// A retriever searching one capability of its store with a score threshold
// (the vector and hybrid retrievers), as its module declares it.
struct SearchRetriever {
    const char* qualname;
    const char* doc;
    const char* store_doc;               // explains the constructor's `data_store`: the capability it needs
    bool single_query_required = false;  // _retrieve_single takes no default query
};

// Its class, kept in *Cls and bound on `m`.
template <vx::Kept* Cls, const char* Handle, const char* Capability, const char* Prefix>
void define_search_retriever(nb::module_& m, SearchRetriever spec) {
    nb::object base = vx::import_from("vexo_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever");
    m.attr("DatastoreChunkRetriever") = base;
    vx::Param one_query =
        spec.single_query_required ? vx::arg("query").ann("str") : vx::arg("query", nb::none()).ann("str | None");
    std::string query_doc =
        std::string(
            "The text searched for; None is handed to the store as the query (the store decides whether it "
            "searches without one).") +
        kQueryListDoc;
    vx::ClassBody body(m, spec.qualname, spec.doc);
    body.def("__init__", {"self", data_store_param(spec.store_doc), vx::returns("None")},
             init_with_capability<Cls, Capability, Prefix>, "Search `data_store`, checked at once.")
        .def("retrieve",
             {"self", vx::arg("query").ann("str | list[str]").doc(query_doc.c_str()), query_filter_param(),
              top_k_param(), threshold_param(),
              vx::kwargs("kwargs").ann("Any").doc(
                  "Handed unchanged to the store's search call; a `filters` or `options` among them raises "
                  "TypeError (given twice) before the store is called."),
              vx::returns("list[Chunk] | list[list[Chunk]]")
                  .doc("The store's chunks for one query, in its order; for a list, one such list per query.")},
             retrieve_through_base<Cls, keyword::query_filter, keyword::top_k, keyword::threshold>,
             "Retrieve chunks for one query or for each query of a list.\n\n"
             "A subclass that inherits this method and gives its parameters or its result another meaning says so "
             "in its class docstring.")
        .def("_retrieve_single",
             search_hook_params(one_query.doc("One query, handed to the store's search as `query`."), Threshold::Taken,
                                "list[Chunk]"),
             search_with_threshold<Handle>, "Search the store once for one query; the threshold applies.");
    *Cls = vx::define_class(m, body, nb::make_tuple(base));
    declare_retrieve_shapes(*Cls, "str", "list[str]", {});
}

// Binds a retriever module's imports, as its Python counterpart would.
inline void bind_store_imports(nb::module_& m) {
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause", "QueryFilter"});
    vx::reexport(m, "vexo_datastore.data_store.base", {"BaseDataStore", "CapabilityType"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
}

}  // namespace vexo_retrieval::retriever
