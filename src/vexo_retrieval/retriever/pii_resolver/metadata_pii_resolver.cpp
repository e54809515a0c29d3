// The PII resolver that works from maps alone: the caller's map masks the
// query, and the map each chunk carries in its metadata restores the chunk.
// Masking runs the core's multi-entity search, which gives the matches of one
// regular-expression substitution per entity, longest entity first.
#include "vexo_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/entity_mask.hpp"
#include "vexo_retrieval/retriever/pii_resolver/contract.hpp"
#include "vexo_retrieval/retriever/pii_texts.hpp"

namespace vexo_retrieval::retriever::pii {

namespace {

vx::Kept cls;              // MetadataPIIResolver
vx::Kept own_deanonymize;  // its deanonymize_chunk, as defined
vx::Globals globals;

// The (key, value) pairs of a mapping, in its order.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping) {
    std::vector<std::pair<nb::object, nb::object>> pairs;
    if (PyDict_CheckExact(mapping.ptr())) {
        pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr())));
        for (auto [key, value] : nb::borrow<nb::dict>(mapping)) pairs.emplace_back(nb::borrow(key), nb::borrow(value));
        return pairs;
    }
    vx::for_each_item(
        mapping, [&](nb::handle key, nb::handle value) { pairs.emplace_back(nb::borrow(key), nb::borrow(value)); });
    return pairs;
}

// Unless `value` is a str, TypeError with `Text` naming its type: messages
// name types only, since a value of the map is personal data.
template <const char* Text>
void require_str(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        vx::raise(PyExc_TypeError, vx::message(Text, vx::getattr(value.type(), "__name__")));
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().super_method(cls, self, "__init__");
    vx::setattr(self, "metadata_field", a["metadata_field"]);
    return nb::none();
}

vx::Coro process_query(vx::Args a) {
    nb::handle self = a["self"], query = a["query"], pii_map = a["pii_map"];
    nb::list entities = vx::to_list(vx::Call().method(pii_map, "keys"));
    nb::object anonymized = vx::truthy(a["is_masked"])
                                ? nb::borrow(query)
                                : vx::Call().arg(query).arg(pii_map).method(self, "_anonymize_with_map");
    co_return vx::Call()
        .kw("anonymized_query", anonymized)
        .kw("pii_entities", entities)(globals["AnonymizationResult"]);
}

nb::object anonymize_with_map(vx::Args& a) {
    nb::handle query = a["query"];
    std::vector<std::pair<nb::object, nb::object>> pairs = items_of(a["pii_map"]);
    if (pairs.empty()) return nb::borrow(query);

    // All entities in one buffer; the views are taken once it stops growing.
    std::u32string arena;
    std::vector<std::size_t> ends;
    ends.reserve(pairs.size());
    for (const auto& [entity, token] : pairs) {
        require_str<texts::kEntityNotStr>(entity);
        vx::append_code_points(entity, arena);
        ends.push_back(arena.size());
    }
    require_str<texts::kQueryNotStr>(query);
    std::vector<std::u32string_view> entities;
    entities.reserve(pairs.size());
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        entities.emplace_back(std::u32string_view(arena).substr(begin, end - begin));
        begin = end;
    }

    std::u32string text, token_text;
    vx::append_code_points(query, text);
    std::optional<std::u32string> masked =
        vexo::core::mask_entities(text, entities, [&](std::size_t i) -> std::u32string_view {
            nb::handle token = pairs[i].second;
            require_str<texts::kTokenNotStr>(token);
            token_text.clear();
            vx::append_code_points(token, token_text);
            return token_text;
        });
    if (!masked) return nb::borrow(query);
    return vx::str_from_code_points(*masked);
}

vx::Coro deanonymize_chunk(vx::Args a) {
    co_return restore_chunk(a["chunk"], vx::getattr(a["self"], "metadata_field"));
}

}  // namespace

nb::object restore_chunk(nb::handle chunk, nb::handle field) {
    nb::object metadata = vx::getattr(chunk, "metadata");
    // Absent counts as an empty map: only whether the value counts as true matters.
    nb::object pii_map = vx::get(metadata, field, nb::none());
    if (!vx::truthy(pii_map)) return nb::borrow(chunk);
    // Token by token in the map's order, each on the text the one before left.
    nb::object content = vx::getattr(chunk, "content");
    for (const auto& [token, entity] : items_of(pii_map)) content = vx::replace(content, token, entity);
    nb::object id = vx::getattr(chunk, "id"), copy = vx::Call().method(metadata, "copy");
    nb::object score = vx::getattr(chunk, "score");
    vx::Call call;  // holds handles only: the objects above outlive it
    call.kw("id", id).kw("content", content).kw("metadata", copy);
    // A restored chunk is the same hit: it keeps its search score.
    if (!score.is_none()) call.kw("score", score);
    return call(globals["Chunk"]);
}

bool restores_by_metadata(nb::handle resolver) {
    return vx::Hook(resolver, "deanonymize_chunk", own_deanonymize).own();
}

}  // namespace vexo_retrieval::retriever::pii

VX_MODULE("vexo_retrieval.retriever.pii_resolver.metadata_pii_resolver") {
    using namespace vexo_retrieval::retriever::pii;
    m.attr("__doc__") = "The PII resolver that masks queries with the caller's map and restores chunks from their own.";
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_retrieval.retriever.pii_resolver.base", {"AnonymizationResult", "BasePIIResolver"});
    globals.bind(m);

    vx::ClassBody body(m, "MetadataPIIResolver",
                       "Masks the entities of the caller's map (entity to token) in a query, and restores each chunk "
                       "from the map (token to entity) in its own metadata.");
    body.annotate("metadata_field", "str");
    body.def("__init__",
             {"self",
              vx::arg("metadata_field", "pii_map")
                  .ann("str")
                  .doc("The metadata key under which each chunk carries its map from token to entity; any value "
                       "is accepted. Defaults to \"pii_map\"."),
              vx::returns("None")},
             init, "Restore chunks from the map under `metadata_field` in their metadata.")
        .def("process_query", process_query_params(), process_query,
             "The query with each entity of the map replaced by its token (unchanged when already masked), and the "
             "map's entities in its order. Entities go longest first, case-sensitive, each replaced wherever it "
             "stands alone: where each of its ends meets a word boundary, and also where no letter, digit or "
             "underscore touches it. An entity or a query that is not a str, or such a token where its entity "
             "is found, raises TypeError.")
        .def("deanonymize_chunk", deanonymize_chunk_params(), deanonymize_chunk,
             "The chunk itself when its metadata holds no map; else a new chunk, with the same id, score and "
             "(copied) metadata, whose content has each token replaced by its entity, in the map's order.")
        .def("_anonymize_with_map",
             {"self", vx::arg("query").ann("str"), vx::arg("pii_map").ann("dict[str, str]"), vx::returns("str")},
             anonymize_with_map,
             "The query with each entity replaced by its token wherever it stands alone, longest entity first.");
    own_deanonymize = nb::object(body.ns()["deanonymize_chunk"]);
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("BasePIIResolver")));
}
