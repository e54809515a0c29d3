// Retrieval over anonymised content: the resolver masks the query with the
// caller's map and names its entities; with entities, an entity-filtered and
// an unfiltered vector search run together and are fused by weighted
// reciprocal rank; the resolver then restores each result chunk. No log line
// carries the query, the map, the entities or any content.
#include "vexo_retrieval/retriever/search.hpp"
#include "vexo_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

namespace {

using namespace vexo_retrieval::retriever;

vx::Kept cls;  // PIIAwareRetriever
vx::Globals globals;
constexpr char kCapability[] = "VECTOR";
constexpr char kPrefix[] = "`data_store` must have vector capability registered. Registered capabilities: ";

// ---------------------------------------------------------------------------
// Construction

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], resolver = a["pii_resolver"], weights = a["weights"];
    init_with_capability<&cls, kCapability, kPrefix>(a);
    if (!vx::isinstance(resolver, globals["BasePIIResolver"]))
        vx::raise(vx::Coded::Value, "The PII resolver is invalid. Pass a valid PII resolver and retry.");
    vx::setattr(self, "pii_resolver", resolver);
    nb::object effective = weights.is_none() ? vx::to_list(globals["DEFAULT_WEIGHTS"]) : nb::borrow(weights);
    vx::setattr(self, "weights",
                 vx::Call().arg(effective).kw("logger", vx::getattr(self, "_logger"))(globals["validate_weights"]));
    std::vector<nb::object> settings =
        vx::unpack(vx::Call().arg(a["rank_constant"]).arg(a["min_candidate"])(globals["validate_retrieval_params"]), 2);
    vx::setattr(self, "rank_constant", settings[0]);
    vx::setattr(self, "min_candidate", settings[1]);
    vx::setattr(self, "metadata_entities_field", a["metadata_entities_field"]);
    return nb::none();
}

// ---------------------------------------------------------------------------
// One query

vx::Coro retrieve(vx::Args a) {
    co_return co_await vx::Call()
        .arg(a["query"])
        .kw("query_filter", a["query_filter"])
        .kw("top_k", a["top_k"])
        .kw("threshold", a["threshold"])
        .kw("pii_map", a["pii_map"])
        .kw("is_masked", a["is_masked"])
        .extra(a["kwargs"])
        .super_method(cls, a["self"], "retrieve");
}

// max(min_candidate, ceil((top_k or PII_DEFAULT_TOP_K) / 2)), with the host's numbers.
nb::object per_search_k(nb::handle self, nb::handle top_k) {
    nb::object wanted = vx::truthy(top_k) ? nb::borrow(top_k) : globals["PII_DEFAULT_TOP_K"];
    nb::object half = vx::call1(vx::getattr(globals["math"], "ceil"), vx::true_divide(wanted, nb::int_(2)));
    nb::object floor = vx::getattr(self, "min_candidate");
    return vx::compare(half, floor, Py_GT) ? half : floor;  // max() keeps the first of equals
}

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"], query = a["query"], pii_map = a["pii_map"], top_k = a["top_k"];
    bool has_map = vx::truthy(pii_map);
    {
        nb::dict started;
        started["top_k"] = top_k;
        started["is_masked"] = a["is_masked"];
        started["has_pii_map"] = nb::bool_(has_map);
        vx::log(vx::getattr(self, "_logger"), vx::Level::Info,
                vx::Call().arg(vx::intern("Starting PII-aware retrieval")).kw("extra", started));
    }

    vx::Local text = vx::truthy(query) ? nb::borrow(query) : nb::str("");
    vx::Local map = has_map ? nb::borrow(pii_map) : nb::dict();
    vx::Local resolved = co_await vx::Call().arg(text).arg(map).arg(a["is_masked"]).method(self, "_resolve_pii");
    vx::Local anonymized, entities;
    {
        std::vector<nb::object> pair = vx::unpack(resolved, 2);
        anonymized = pair[0];
        entities = pair[1];
    }
    if (!vx::truthy(entities))
        co_return co_await vx::Call()
            .kw("anonymized_query", anonymized)
            .kw("query_filter", a["query_filter"])
            .kw("top_k", top_k)
            .kw("threshold", a["threshold"])
            .kw("is_masked", a["is_masked"])
            .kw("pii_entities", entities)
            .extra(a["kwargs"])
            .method(self, "_semantic_only_search");

    vx::Local per_k = per_search_k(self, top_k);
    vx::Local entity_filter = vx::Call().arg(entities).method(self, "_create_entity_filter");
    vx::Local merged = vx::Call().arg(a["query_filter"]).arg(entity_filter).method(self, "_merge_entity_filter");
    co_return co_await vx::Call()
        .kw("anonymized_query", anonymized)
        .kw("query_filter", a["query_filter"])
        .kw("merged_filter", merged)
        .kw("top_k", top_k)
        .kw("per_search_k", per_k)
        .kw("threshold", a["threshold"])
        .kw("is_masked", a["is_masked"])
        .kw("pii_entities", entities)
        .extra(a["kwargs"])
        .method(self, "_hybrid_search");
}

vx::Coro resolve_pii(vx::Args a) {
    vx::Local resolver = vx::getattr(a["self"], "pii_resolver");
    nb::object result = co_await vx::Call()
                            .arg(a["query"])
                            .arg(a["pii_map"])
                            .kw("is_masked", a["is_masked"])
                            .method(resolver, "process_query");
    co_return nb::make_tuple(vx::getattr(result, "anonymized_query"), vx::getattr(result, "pii_entities"));
}

// ---------------------------------------------------------------------------
// The two paths

// The awaitable of data_store.vector.retrieve(query=..., filters=..., options=..., **kwargs).
nb::object vector_search(nb::handle self, nb::handle query, nb::handle filters, nb::handle options, nb::handle kwargs) {
    return vx::Call()
        .kw("query", query)
        .kw("filters", filters)
        .kw("options", options)
        .extra(kwargs)
        .method(vx::getattr(vx::getattr(self, "data_store"), "vector"), "retrieve");
}

void log_completed(nb::handle self, const char* message, nb::handle restored, nb::handle entities, nb::handle is_masked) {
    nb::dict fields;
    fields["retrieved_count"] = nb::int_(vx::len(restored));
    fields["pii_entities_detected"] = nb::int_(vx::len(entities));
    fields["is_masked"] = is_masked;
    vx::log(vx::getattr(self, "_logger"), vx::Level::Info, vx::Call().arg(nb::str(message)).kw("extra", fields));
}

vx::Coro semantic_only_search(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local options = vx::Call().arg(a["top_k"]).method(self, "_create_query_options");
    vx::Local results = co_await vector_search(self, a["anonymized_query"], a["query_filter"], options, a["kwargs"]);
    vx::Local kept = vx::Call().arg(results).arg(a["threshold"]).method(self, "_apply_threshold_filter");
    nb::object restored = co_await vx::Call().arg(kept).method(self, "_deanonymize_chunks");
    log_completed(self, "Completed PII-aware retrieval (semantic-only)", restored, a["pii_entities"], a["is_masked"]);
    co_return restored;
}

vx::Coro hybrid_search(vx::Args a) {
    nb::handle self = a["self"], top_k = a["top_k"];
    vx::Local options = vx::Call().arg(a["per_search_k"]).method(self, "_create_query_options");
    vx::Gather searches;  // [filtered, semantic]: the order of the weights
    searches.add(vector_search(self, a["anonymized_query"], a["merged_filter"], options, a["kwargs"]));
    searches.add(vector_search(self, a["anonymized_query"], a["query_filter"], options, a["kwargs"]));
    vx::Local results = co_await searches.all();
    // The fused score is not written: the threshold applies to each chunk's own score.
    vx::Local kept;
    {
        nb::object fused = vx::Call()
                               .arg(results)
                               .arg(vx::getattr(self, "weights"))
                               .arg(vx::getattr(self, "rank_constant"))(globals["weighted_reciprocal_rank"]);
        if (!top_k.is_none()) fused = vx::slice(fused, nb::none(), top_k);
        kept = vx::Call().arg(fused).arg(a["threshold"]).method(self, "_apply_threshold_filter");
    }
    nb::object restored = co_await vx::Call().arg(kept).method(self, "_deanonymize_chunks");
    log_completed(self, "Completed PII-aware retrieval (hybrid)", restored, a["pii_entities"], a["is_masked"]);
    co_return restored;
}

nb::object merge_entity_filter(vx::Args& a) {
    nb::handle query_filter = a["query_filter"], entity_filter = a["entity_filter"];
    if (query_filter.is_none()) return nb::borrow(entity_filter);
    return vx::Call().arg(query_filter).arg(entity_filter).method(globals["F"], "and_");
}

nb::object create_entity_filter(vx::Args& a) {
    return vx::Call()
        .kw("pii_entities", a["pii_entities"])
        .kw("metadata_entities_field", vx::getattr(a["self"], "metadata_entities_field"))(globals["create_entity_filter"]);
}

// ---------------------------------------------------------------------------
// Restoration: a failure stays with its chunk, which comes back as the store
// gave it; cancellation and the interpreter's exit signals pass through.

nb::object restored_or_unchanged(nb::handle self, nb::handle chunk, const vx::Outcome& restored) {
    return vx::recover(restored, [&](nb::handle error) {
        nb::dict fields;
        fields["chunk_id"] = vx::getattr(chunk, "id");
        fields["error_type"] = vx::getattr(error.type(), "__name__");
        fields["error"] = nb::str(error);
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning,
                vx::Call()
                    .arg(vx::intern("Malformed pii_map detected during de-anonymization; returning chunk unchanged."))
                    .kw("extra", fields));
        return nb::borrow(chunk);
    });
}

vx::Coro safe_deanonymize(nb::object self, nb::object resolver, nb::object chunk) {
    // A resolver that fails on the call itself fails under the policy too.
    vx::Outcome restored = vx::attempt([&] { return vx::Call().arg(chunk).method(resolver, "deanonymize_chunk"); });
    if (restored) restored = co_await vx::attempt(restored.value());
    co_return restored_or_unchanged(self, chunk, restored);
}

vx::Coro deanonymize_chunks(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"];
    vx::Local resolver = vx::getattr(self, "pii_resolver");
    if (vexo_retrieval::retriever::pii::restores_by_metadata(resolver)) {
        // The metadata resolver's restoration never suspends: run it here, with
        // the same outcome as one coroutine per chunk, without their cost.
        nb::list out;
        vx::for_each(chunks, [&](nb::handle chunk) {
            vx::Outcome restored = vx::attempt([&] {
                return vexo_retrieval::retriever::pii::restore_chunk(chunk, vx::getattr(resolver, "metadata_field"));
            });
            out.append(restored_or_unchanged(self, chunk, restored));
        });
        co_return out;
    }
    vx::Gather each;
    vx::for_each(chunks, [&](nb::handle chunk) {
        each.add(safe_deanonymize(nb::borrow(self), resolver.object(), nb::borrow(chunk)));
    });
    co_return co_await each.all();
}

nb::object fuse(vx::Args& a) {
    nb::handle self = a["self"];
    return vx::Call()
        .arg(a["doc_lists"])
        .arg(vx::getattr(self, "weights"))
        .arg(vx::getattr(self, "rank_constant"))(globals["weighted_reciprocal_rank"]);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.pii_aware_retriever", false) {
    m.attr("__doc__") = "Retrieval over anonymised content, with personal data masked in queries and restored in results.";
    m.attr("math") = vx::import("math");
    bind_store_imports(m);
    m.attr("F") = vx::import_from("vexo_datastore.core.filters", "filter");
    vx::reexport(m, "vexo_retrieval.retriever.datastore_chunk_retriever", {"DatastoreChunkRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.pii_aware_utils",
                 {"DEFAULT_WEIGHTS", "METADATA_ENTITIES_FIELD", "create_entity_filter", "validate_retrieval_params",
                  "validate_weights"});
    m.attr("PII_DEFAULT_TOP_K") = vx::import_from("vexo_retrieval.retriever.pii_aware_utils", "DEFAULT_TOP_K");
    vx::reexport(m, "vexo_retrieval.retriever.pii_resolver.base", {"BasePIIResolver"});
    vx::reexport(m, "vexo_retrieval.utils.rank_fusion", {"weighted_reciprocal_rank"});
    globals.bind(m);

    const char* filter_type = "FilterClause | QueryFilter | None";
    auto tail = [&](std::vector<vx::Param> head, const char* query_type, const char* result) {
        head.insert(head.end(), {vx::arg("query_filter", nb::none()).ann(filter_type),
                                 vx::arg("top_k", nb::none()).ann("int | None"),
                                 vx::arg("threshold", nb::none()).ann("float | None"),
                                 vx::arg("pii_map", nb::none()).ann("dict[str, str] | None"),
                                 vx::arg("is_masked", false).ann("bool"), vx::kwargs("kwargs").ann("Any"),
                                 vx::returns(result)});
        head[1].ann(query_type);
        return head;
    };

    vx::ClassBody body(m, "PIIAwareRetriever",
                       "Retrieves chunks from a store of anonymised content: the query is masked by the PII resolver, "
                       "searched with and without a filter on its entities, the two rankings fused, and each result "
                       "chunk restored by the resolver.");
    body.def("__init__",
             {"self", vx::arg("data_store").ann("BaseDataStore"), vx::arg("pii_resolver").ann("BasePIIResolver"),
              vx::arg("weights", nb::none()).ann("list[float] | None"), vx::arg("rank_constant", 60).ann("int"),
              vx::arg("min_candidate", 1).ann("int"),
              vx::arg("metadata_entities_field", m.attr("METADATA_ENTITIES_FIELD")).ann("str"), vx::returns("None")},
             init)
        .def("retrieve", tail({"self", vx::arg("query", nb::none())}, "str | list[str] | None", "list[Chunk] | list[list[Chunk]]"),
             retrieve, "Retrieve chunks for one query, or for each query of a list concurrently.")
        .def("_retrieve_single", tail({"self", vx::arg("query", nb::none())}, "str | None", "list[Chunk]"), retrieve_single,
             "Mask the query, search (with and without the entity filter when the resolver names entities) and "
             "restore the results.")
        .def("_semantic_only_search",
             {"self", vx::arg("anonymized_query").ann("str"), vx::arg("query_filter").ann(filter_type),
              vx::arg("top_k").ann("int | None"), vx::arg("threshold").ann("float | None"),
              vx::arg("is_masked").ann("bool"), vx::arg("pii_entities").ann("list[str]"),
              vx::kwargs("kwargs").ann("Any"), vx::returns("list[Chunk]")},
             semantic_only_search, "One vector search with the caller's filter, thresholded and restored.")
        .def("_hybrid_search",
             {"self", vx::arg("anonymized_query").ann("str"), vx::arg("query_filter").ann(filter_type),
              vx::arg("merged_filter").ann("FilterClause | QueryFilter"), vx::arg("top_k").ann("int | None"),
              vx::arg("per_search_k").ann("int"), vx::arg("threshold").ann("float | None"),
              vx::arg("is_masked").ann("bool"), vx::arg("pii_entities").ann("list[str]"),
              vx::kwargs("kwargs").ann("Any"), vx::returns("list[Chunk]")},
             hybrid_search,
             "The entity-filtered and the unfiltered search together, fused by weighted reciprocal rank, cut to "
             "top_k, thresholded on each chunk's own score and restored.")
        .def("_merge_entity_filter",
             {"self", vx::arg("query_filter").ann(filter_type), vx::arg("entity_filter").ann("FilterClause"),
              vx::returns("FilterClause | QueryFilter")},
             merge_entity_filter, "The entity filter, joined to the caller's filter when there is one.")
        .def("_create_entity_filter",
             {"self", vx::arg("pii_entities").ann("list[str]"), vx::returns("FilterClause")}, create_entity_filter,
             "The filter on the chunks' entity list that holds for any of the entities.")
        .def("_deanonymize_chunks", {"self", vx::arg("chunks").ann("list[Chunk]"), vx::returns("list[Chunk]")},
             deanonymize_chunks,
             "Each chunk restored by the resolver, all together, in order; a chunk whose restoration fails comes "
             "back unchanged, after a warning.")
        .def("_resolve_pii",
             {"self", vx::arg("query").ann("str"), vx::arg("pii_map").ann("dict[str, str]"),
              vx::arg("is_masked").ann("bool"), vx::returns("tuple[str, list[str]]")},
             resolve_pii, "The resolver's anonymised query and entities.")
        .def("weighted_reciprocal_rank",
             {"self", vx::arg("doc_lists").ann("list[list[Chunk]]"), vx::returns("list[Chunk]")}, fuse,
             "The lists [filtered, semantic] fused with this retriever's weights and rank constant; no score is "
             "written.");
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("DatastoreChunkRetriever")));

    // The result's shape follows the query's type.
    vx::declare_overloads(vx::getattr(cls, "retrieve"),
                          {tail({"self", vx::arg("query")}, "str", "list[Chunk]"),
                           tail({"self", vx::arg("query")}, "list[str]", "list[list[Chunk]]"),
                           tail({"self", vx::arg("query", nb::none())}, "None", "list[Chunk]")});
}
