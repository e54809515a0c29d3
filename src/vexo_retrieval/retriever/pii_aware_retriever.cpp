// Retrieval over anonymised content: the resolver masks the query with the
// caller's map and names its entities; with entities, an entity-filtered and
// an unfiltered vector search run together and are fused by weighted
// reciprocal rank; the resolver then restores each result chunk. No log line
// carries the query, the map, the entities or any content.
#include "vexo_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"
#include "vexo_retrieval/retriever/pii_texts.hpp"
#include "vexo_retrieval/retriever/search.hpp"

namespace {

using namespace vexo_retrieval::retriever;
namespace pii = vexo_retrieval::retriever::pii;
namespace texts = pii::texts;

vx::Kept cls;  // PIIAwareRetriever
vx::Globals globals;
constexpr char kCapability[] = "VECTOR";

// logger.<level>(text, extra=fields) on the instance's logger: every line of
// this retriever carries its fields as the record's extra fields.
void log_with_fields(nb::handle self, vx::Level level, vx::Template<0> text, nb::handle fields) {
    vx::log(vx::getattr(self, "_logger"), level, vx::Call().arg(vx::message(text)).kw("extra", fields));
}

// ---------------------------------------------------------------------------
// Construction

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], resolver = a["pii_resolver"], weights = a["weights"];
    init_with_capability<&cls, kCapability, vexo_retrieval::retriever::texts::kVectorCapabilityMissing>(a);
    if (!vx::isinstance(resolver, globals["BasePIIResolver"]))
        vx::raise(vx::Coded::Value, vx::message(texts::kInvalidResolver));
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

// The keywords retrieve declares besides those of every retriever.
namespace pii_keyword {
constexpr char pii_map[] = "pii_map";
constexpr char is_masked[] = "is_masked";
}  // namespace pii_keyword

// max(min_candidate, ceil((top_k or PII_DEFAULT_TOP_K) / 2)), with the host's numbers.
nb::object per_search_k(nb::handle self, nb::handle top_k) {
    nb::object wanted = vx::truthy(top_k) ? nb::borrow(top_k) : globals["PII_DEFAULT_TOP_K"];
    nb::object half = vx::call1(vx::getattr(globals["math"], "ceil"), vx::true_divide(wanted, nb::int_(2)));
    nb::object floor = vx::getattr(self, "min_candidate");
    return vx::compare(half, floor, Py_GT) ? half : floor;  // max() keeps the first of equals
}

void log_started(nb::handle self, nb::handle top_k, nb::handle is_masked, bool has_map) {
    nb::dict fields = vx::new_dict();
    fields["top_k"] = top_k;
    fields["is_masked"] = is_masked;
    fields["has_pii_map"] = nb::bool_(has_map);
    log_with_fields(self, vx::Level::Info, texts::kStarted, fields);
}

vx::Coro retrieve_single(vx::Args a) {
    nb::handle self = a["self"], query = a["query"], pii_map = a["pii_map"], top_k = a["top_k"];
    bool has_map = vx::truthy(pii_map);
    log_started(self, top_k, a["is_masked"], has_map);

    vx::Local text = vx::truthy(query) ? nb::borrow(query) : nb::str("");
    vx::Local map = has_map ? nb::borrow(pii_map) : vx::new_dict();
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

void log_completed(nb::handle self, vx::Template<0> text, nb::handle restored, nb::handle entities,
                   nb::handle is_masked) {
    nb::dict fields = vx::new_dict();
    fields["retrieved_count"] = nb::int_(vx::len(restored));
    fields["pii_entities_detected"] = nb::int_(vx::len(entities));
    fields["is_masked"] = is_masked;
    log_with_fields(self, vx::Level::Info, text, fields);
}

vx::Coro semantic_only_search(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local results =
        co_await search_call(self, "vector", a["anonymized_query"], a["query_filter"], a["top_k"], a["kwargs"]);
    vx::Local kept = vx::Call().arg(results).arg(a["threshold"]).method(self, "_apply_threshold_filter");
    nb::object restored = co_await vx::Call().arg(kept).method(self, "_deanonymize_chunks");
    log_completed(self, texts::kCompletedSemantic, restored, a["pii_entities"], a["is_masked"]);
    co_return restored;
}

// The lists fused with this retriever's weights and rank constant by the
// module's weighted_reciprocal_rank, never through the overridable method.
nb::object fused_lists(nb::handle self, nb::handle lists) {
    return vx::Call()
        .arg(lists)
        .arg(vx::getattr(self, "weights"))
        .arg(vx::getattr(self, "rank_constant"))(globals["weighted_reciprocal_rank"]);
}

// The fused ranking of [filtered, semantic], cut to top_k, thresholded. The
// fused score is not written: the threshold applies to each chunk's own score.
nb::object fused_and_kept(nb::handle self, nb::handle results, nb::handle top_k, nb::handle threshold) {
    nb::object fused = fused_lists(self, results);
    if (!top_k.is_none()) fused = vx::slice(fused, nb::none(), top_k);
    return vx::Call().arg(fused).arg(threshold).method(self, "_apply_threshold_filter");
}

vx::Coro hybrid_search(vx::Args a) {
    nb::handle self = a["self"];
    // One options record for both searches.
    vx::Local options = vx::Call().arg(a["per_search_k"]).method(self, "_create_query_options");
    vx::Gather searches;  // [filtered, semantic]: the order of the weights
    searches.add(store_search(self, "vector", a["anonymized_query"], a["merged_filter"], options, a["kwargs"]));
    searches.add(store_search(self, "vector", a["anonymized_query"], a["query_filter"], options, a["kwargs"]));
    vx::Local results = co_await searches.all();
    vx::Local kept = fused_and_kept(self, results, a["top_k"], a["threshold"]);
    nb::object restored = co_await vx::Call().arg(kept).method(self, "_deanonymize_chunks");
    log_completed(self, texts::kCompletedHybrid, restored, a["pii_entities"], a["is_masked"]);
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
        .kw("metadata_entities_field",
            vx::getattr(a["self"], "metadata_entities_field"))(globals["create_entity_filter"]);
}

// ---------------------------------------------------------------------------
// Restoration: a failure stays with its chunk, which comes back as the store
// gave it; cancellation and the interpreter's exit signals pass through.

nb::object restored_or_unchanged(nb::handle self, nb::handle chunk, const vx::Outcome& restored) {
    return vx::recover(restored, [&](nb::handle error) {
        nb::dict fields = vx::new_dict();
        fields["chunk_id"] = vx::getattr(chunk, "id");
        fields["error_type"] = vx::getattr(error.type(), "__name__");
        fields["error"] = nb::str(error);
        log_with_fields(self, vx::Level::Warning, texts::kMalformedMap, fields);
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
    if (pii::restores_by_metadata(resolver)) {
        // The metadata resolver's restoration never suspends: run it here, with
        // the same outcome as one coroutine per chunk, without their cost.
        nb::list out = vx::new_list();
        vx::for_each(chunks, [&](nb::handle chunk) {
            vx::Outcome restored =
                vx::attempt([&] { return pii::restore_chunk(chunk, vx::getattr(resolver, "metadata_field")); });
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

nb::object fuse(vx::Args& a) { return fused_lists(a["self"], a["doc_lists"]); }

}  // namespace

VX_MODULE("vexo_retrieval.retriever.pii_aware_retriever") {
    m.attr("__doc__") =
        "Retrieval over anonymised content, with personal data masked in queries and restored in results.";
    m.attr("math") = vx::import("math");
    bind_store_imports(m);
    vx::reexport_as(m, "vexo_datastore.core.filters", "filter", "F");
    vx::reexport(m, "vexo_retrieval.retriever.datastore_chunk_retriever", {"DatastoreChunkRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.pii_aware_utils",
                 {"DEFAULT_WEIGHTS", "METADATA_ENTITIES_FIELD", "create_entity_filter", "validate_retrieval_params",
                  "validate_weights"});
    vx::reexport_as(m, "vexo_retrieval.retriever.pii_aware_utils", "DEFAULT_TOP_K", "PII_DEFAULT_TOP_K");
    vx::reexport(m, "vexo_retrieval.retriever.pii_resolver.base", {"BasePIIResolver"});
    vx::reexport(m, "vexo_retrieval.utils.rank_fusion", {"weighted_reciprocal_rank"});
    globals.bind(m);

    // The parameters retrieve and _retrieve_single share after `query`.
    auto retrieve_params = [&](vx::Param query, const char* result) -> std::vector<vx::Param> {
        return {"self",
                query,
                query_filter_param().doc(
                    "The data store's metadata filter, applied to every search: alone on the semantic search, "
                    "joined to the entity filter by F.and_ on the filtered one. Defaults to None: no filter but "
                    "the entity filter."),
                top_k_param().doc(
                    "The most chunks to return per query. Without entities it is the one search's limit, "
                    "QueryOptions(limit=top_k); with entities each of the two searches asks for max(min_candidate, "
                    "ceil((top_k or 10) / 2)) and the fused list is cut to top_k (0 gives an empty list) before the "
                    "threshold. "
                    "Defaults to None: without entities the store's default limit; with entities 10 in the "
                    "count above, and the fused list is not cut."),
                threshold_param().doc(
                    "The lowest score kept, inclusive, compared with each chunk's own score from its search "
                    "(never the fused one); a chunk without a score is dropped. Defaults to None: no threshold."),
                vx::arg("pii_map", nb::none())
                    .ann("dict[str, str] | None")
                    .doc("The caller's map from entity (clear text) to token, with which the resolver masks the "
                         "query and names its entities. Defaults to None: an empty map."),
                vx::arg("is_masked", false)
                    .ann("bool")
                    .doc("True when the query already carries tokens in place of personal data: the resolver "
                         "leaves it as it is, yet still names the map's entities, so the filtered search still "
                         "runs. Defaults to False."),
                vx::kwargs("kwargs").ann("Any").doc(
                    "Handed unchanged to every store search; a name the retriever passes itself (`filters`, "
                    "`options`, `anonymized_query`, `pii_entities`, `merged_filter`, `per_search_k`) raises "
                    "TypeError (given twice)."),
                vx::returns(result).doc(
                    "The restored chunks for one query, best first; a chunk the resolver fails to restore is "
                    "logged as a warning and comes back as the store gave it. For a list, one such list per "
                    "query.")};
    };
    // The same parameters undocumented: the typed shapes of retrieve, which its
    // implementation's docstring explains, and the hook's.
    auto shape = [&](vx::Param query, const char* result) {
        return overload_params(retrieve_params(std::move(query), result));
    };
    std::string query_doc =
        std::string(
            "The text searched for, masked by the resolver first; None or an empty text is resolved as "
            "\"\".") +
        kQueryListDoc + " Every query of a list uses the same map and settings.";

    vx::ClassBody body(m, "PIIAwareRetriever",
                       "Retrieves chunks from a store of anonymised content: the query is masked by the PII resolver, "
                       "searched with and without a filter on its entities, the two rankings fused, and each result "
                       "chunk restored by the resolver.");
    body.annotate("pii_resolver", "BasePIIResolver")
        .annotate("weights", "list[float]")
        .annotate("rank_constant", "int")
        .annotate("min_candidate", "int")
        .annotate("metadata_entities_field", "str");
    body.def("__init__",
             {"self",
              data_store_param("The store searched, held by reference; its vector capability runs every search. "
                               "Anything but a BaseDataStore raises RetrievalTypeError; a store without the vector "
                               "capability registered raises RetrievalValueError."),
              vx::arg("pii_resolver")
                  .ann("BasePIIResolver")
                  .doc("Masks each query and names its entities, and restores each result chunk. Anything but "
                       "an instance of BasePIIResolver (vexo_retrieval.retriever.pii_resolver.base) raises "
                       "RetrievalValueError."),
              vx::arg("weights", nb::none())
                  .ann("list[float] | None")
                  .doc("The fusion weights [filtered search, semantic search]: exactly two finite numbers above "
                       "0, also as read by float(), else RetrievalValueError; a pair whose sum, read as floats, is not "
                       "1 is scaled to sum to "
                       "1 (as floats), with a warning. Defaults to None: a copy of DEFAULT_WEIGHTS, [0.2, 0.8]."),
              vx::arg("rank_constant", 60)
                  .ann("int")
                  .doc("Added to each 1-based rank before the list's weight is divided by it in the fusion: an "
                       "int above 0 (True counts as 1), else RetrievalValueError. Defaults to 60."),
              vx::arg("min_candidate", 1)
                  .ann("int")
                  .doc("The fewest results each of the two searches asks for when the query names entities: an "
                       "int above 0, else RetrievalValueError. Defaults to 1."),
              vx::arg("metadata_entities_field", m.attr("METADATA_ENTITIES_FIELD"))
                  .ann("str")
                  .doc("The filter path of the entity list each chunk carries; the filtered search keeps chunks "
                       "whose list there holds any of the query's entities. Stored unchanged. Defaults to "
                       "METADATA_ENTITIES_FIELD, \"metadata.entities\"."),
              vx::returns("None")},
             init, "Search `data_store` through `pii_resolver`, with the fusion settings checked at once.")
        .def("retrieve",
             retrieve_params(vx::arg("query", nb::none()).ann("str | list[str] | None").doc(query_doc.c_str()),
                             "list[Chunk] | list[list[Chunk]]"),
             retrieve_through_base<&cls, keyword::query_filter, keyword::top_k, keyword::threshold,
                                   pii_keyword::pii_map, pii_keyword::is_masked>,
             "Retrieve chunks for one query, or for each query of a list concurrently.")
        .def("_retrieve_single", shape(vx::arg("query", nb::none()).ann("str | None"), "list[Chunk]"), retrieve_single,
             "Mask the query, search (with and without the entity filter when the resolver names entities) and "
             "restore the results.")
        .def("_semantic_only_search",
             {"self", vx::arg("anonymized_query").ann("str"), vx::arg("query_filter").ann(kQueryFilterType),
              vx::arg("top_k").ann("int | None"), vx::arg("threshold").ann("float | None"),
              vx::arg("is_masked").ann("bool"), vx::arg("pii_entities").ann("list[str]"),
              vx::kwargs("kwargs").ann("Any"), vx::returns("list[Chunk]")},
             semantic_only_search, "One vector search with the caller's filter, thresholded and restored.")
        .def("_hybrid_search",
             {"self", vx::arg("anonymized_query").ann("str"), vx::arg("query_filter").ann(kQueryFilterType),
              vx::arg("merged_filter").ann("FilterClause | QueryFilter"), vx::arg("top_k").ann("int | None"),
              vx::arg("per_search_k").ann("int"), vx::arg("threshold").ann("float | None"),
              vx::arg("is_masked").ann("bool"), vx::arg("pii_entities").ann("list[str]"),
              vx::kwargs("kwargs").ann("Any"), vx::returns("list[Chunk]")},
             hybrid_search,
             "The entity-filtered and the unfiltered search together, fused by weighted reciprocal rank, cut to "
             "top_k, thresholded on each chunk's own score and restored.")
        .def("_merge_entity_filter",
             {"self", vx::arg("query_filter").ann(kQueryFilterType), vx::arg("entity_filter").ann("FilterClause"),
              vx::returns("FilterClause | QueryFilter")},
             merge_entity_filter, "The entity filter, joined to the caller's filter when there is one.")
        .def("_create_entity_filter", {"self", vx::arg("pii_entities").ann("list[str]"), vx::returns("FilterClause")},
             create_entity_filter, "The filter on the chunks' entity list that holds for any of the entities.")
        .def("_deanonymize_chunks", {"self", vx::arg("chunks").ann("list[Chunk]"), vx::returns("list[Chunk]")},
             deanonymize_chunks,
             "Each chunk restored by the resolver, all together, in order; a chunk whose restoration fails comes "
             "back unchanged, after a warning.")
        .def("_resolve_pii",
             {"self", vx::arg("query").ann("str"), vx::arg("pii_map").ann("dict[str, str]"),
              vx::arg("is_masked").ann("bool"), vx::returns("tuple[str, list[str]]")},
             resolve_pii, "The resolver's anonymised query and entities.")
        .def("weighted_reciprocal_rank",
             {"self",
              vx::arg("doc_lists")
                  .ann("list[list[Chunk]]")
                  .doc("The ranked lists to fuse, [filtered results, semantic results], best first in each. A "
                       "number of lists other than two raises RetrievalValueError; no lists give an empty list."),
              vx::returns("list[Chunk]")
                  .doc("Each chunk once, as its first occurrence, by descending fused score (ties keep the order "
                       "of first occurrence); no chunk's score is changed.")},
             fuse,
             "The lists [filtered, semantic] fused with this retriever's weights and rank constant; no score is "
             "written.");
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("DatastoreChunkRetriever")));

    // The result's shape follows the query's type.
    vx::declare_overloads(vx::getattr(cls, "retrieve"),
                          {shape(vx::arg("query").ann("str"), "list[Chunk]"),
                           shape(vx::arg("query").ann("list[str]"), "list[list[Chunk]]"),
                           shape(vx::arg("query", nb::none()).ann("None"), "list[Chunk]")});
}
