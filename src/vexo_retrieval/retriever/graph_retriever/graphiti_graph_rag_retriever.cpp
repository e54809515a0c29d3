// Facts, and optionally episodes, of a Graphiti knowledge graph as chunks or text.
#include <utility>

#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/graph_retriever/graph.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::graph;

vx::Kept cls;
vx::Globals globals;

bool accepted(nb::handle return_type) {
    return equals_member(return_type, globals["ReturnType"], {"CHUNKS", "STRINGS", "STRING"});
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().arg(nb::str("graphiti_core")).kw("extras", nb::str("kg"))(globals["check_optional_packages"]);
    vx::Call().super_method(cls, self, "__init__");
    vx::setattr(self, "_data_store", a["data_store"]);
    vx::setattr(self, "_include_episodes", a["include_episodes"]);
    vx::setattr(self, "_default_return_type", a["default_return_type"]);
    if (!accepted(a["default_return_type"])) refuse_return_type(a["default_return_type"]);
    return nb::none();
}

// The value under `key`, or `fallback` when the key is absent (a None stored counts).
nb::object param(nb::handle params, const char* key, nb::handle fallback) {
    nb::str name(key);
    return vx::contains(params, name) ? vx::getitem(params, name) : nb::borrow(fallback);
}

// How many facts and episodes to ask for: "num_facts" and "num_episodes", each
// defaulting to "num_results", itself defaulting to the configured count. A
// non-empty "filters" is refused first: neither search can apply it.
std::pair<nb::object, nb::object> counts(nb::handle retrieval_params) {
    nb::object params = vx::truthy(retrieval_params) ? nb::borrow(retrieval_params) : nb::object(vx::new_dict());
    refuse_filters_value(param(params, "filters", nb::none()), "Graphiti");
    nb::object num_results =
        param(params, "num_results", vx::getattr(globals["GraphitiRetrieverConfig"], "DEFAULT_NUM_RESULTS"));
    nb::object num_facts = param(params, "num_facts", num_results);
    return {num_facts, param(params, "num_episodes", num_results)};
}

vx::Name converter(nb::handle return_type) {
    nb::object type = globals["ReturnType"];
    if (equals_member(return_type, type, {"CHUNKS"})) return "_convert_to_chunks";
    if (equals_member(return_type, type, {"STRINGS"})) return "_convert_to_strings";
    return "_convert_to_string";
}

vx::Coro retrieve(vx::Args a) {
    nb::handle self = a["self"], query = a["query"];
    vx::Local return_type = vx::get(a["kwargs"], vx::intern("return_type"), vx::getattr(self, "_default_return_type"));
    if (!accepted(return_type)) refuse_return_type(return_type);
    auto [facts_wanted, episodes_wanted] = counts(a["retrieval_params"]);
    vx::Local num_facts = std::move(facts_wanted), num_episodes = std::move(episodes_wanted);

    vx::Local store = vx::getattr(self, "_data_store");
    vx::Local found = co_await vx::Call().arg(query).kw("num_results", num_facts).method(store, "query");
    vx::Local facts = first(found, num_facts);
    vx::Local episodes = vx::new_list();
    if (vx::truthy(vx::getattr(self, "_include_episodes")))
        episodes = co_await vx::Call().arg(query).arg(num_episodes).method(self, "_search_episodes");
    co_return vx::Call().arg(facts).arg(episodes).method(self, converter(return_type));
}

// SearchConfig(episode_config=EpisodeSearchConfig(search_methods=[EpisodeSearchMethod.bm25])):
// episodes only, found by BM25 only.
nb::object episode_search_config() {
    const char* config_module = "graphiti_core.search.search_config";
    nb::object search_config = vx::import_from(config_module, "SearchConfig");
    nb::object episode_config = vx::import_from(config_module, "EpisodeSearchConfig");
    nb::object method = vx::import_from(config_module, "EpisodeSearchMethod");
    nb::list methods = vx::new_list();
    methods.append(vx::getattr(method, "bm25"));
    return vx::Call().kw("episode_config", vx::Call().kw("search_methods", methods)(episode_config))(search_config);
}

// group_ids=[store.index_name] when the store names an index, else nothing.
nb::dict group_keywords(nb::handle store) {
    nb::dict keywords = vx::new_dict();
    nb::object index_name = vx::getattr(store, "index_name");
    if (vx::truthy(index_name)) {
        nb::list groups = vx::new_list();
        groups.append(index_name);
        keywords["group_ids"] = groups;
    }
    return keywords;
}

vx::Coro search_episodes(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local config = episode_search_config();
    vx::Local store = vx::getattr(self, "_data_store");
    vx::Local extra = group_keywords(store);
    vx::Local client = vx::getattr(store, "_graphiti");
    vx::Local results = co_await vx::Call().arg(a["query"]).kw("config", config).extra(extra).method(client, "search_");
    co_return first(vx::getattr(results, "episodes"), a["num_episodes"]);
}

nb::object fact_metadata(vx::Args& a) {
    nb::handle fact = a["fact"];
    nb::dict metadata = vx::new_dict();
    metadata["type"] = nb::str("fact");
    for (vx::Name key : std::initializer_list<vx::Name>{"uuid", "name", "source_node_uuid", "target_node_uuid"})
        metadata[key.c_str()] = vx::getattr(fact, key);
    for (vx::Name key : std::initializer_list<vx::Name>{"valid_at", "invalid_at"}) set_iso_time(metadata, fact, key);
    return metadata;
}

nb::object episode_metadata(vx::Args& a) {
    nb::handle episode = a["episode"];
    nb::dict metadata = vx::new_dict();
    metadata["type"] = nb::str("episode");
    metadata["uuid"] = vx::getattr(episode, "uuid");
    metadata["name"] = vx::getattr(episode, "name");
    // A null fallback tells an absent source from one set to None.
    nb::object source = vx::getattr(episode, "source", nb::handle());
    metadata["source"] = source.is_valid() ? nb::object(nb::str(source)) : nb::none();
    for (vx::Name key : std::initializer_list<vx::Name>{"source_description", "group_id"})
        metadata[key.c_str()] = vx::getattr(episode, key, nb::none());
    set_iso_time(metadata, episode, "valid_at");
    return metadata;
}

nb::object make_chunk(nb::handle id, nb::handle content, nb::handle metadata) {
    return vx::Call().kw("id", id).kw("content", content).kw("metadata", metadata)(globals["Chunk"]);
}

nb::object to_chunks(vx::Args& a) {
    nb::handle self = a["self"];
    nb::list chunks = vx::new_list();
    vx::for_each(a["facts"], [&](nb::handle fact) {
        nb::object metadata = vx::Call().arg(fact).method(self, "_build_fact_metadata");
        chunks.append(make_chunk(vx::getattr(fact, "uuid"), vx::getattr(fact, "fact"), metadata));
    });
    vx::for_each(a["episodes"], [&](nb::handle episode) {
        nb::object metadata = vx::Call().arg(episode).method(self, "_build_episode_metadata");
        chunks.append(make_chunk(vx::getattr(episode, "uuid"), vx::getattr(episode, "content"), metadata));
    });
    return chunks;
}

// The `attribute` of each record, in order.
nb::list texts_of(nb::handle records, vx::Name attribute) {
    nb::list out = vx::new_list();
    vx::for_each(records, [&](nb::handle record) { out.append(vx::getattr(record, attribute)); });
    return out;
}

nb::object to_strings(vx::Args& a) {
    nb::list out = texts_of(a["facts"], "fact");
    vx::for_each(texts_of(a["episodes"], "content"), [&](nb::handle text) { out.append(text); });
    return out;
}

nb::object to_string(vx::Args& a) {
    nb::object separators = globals["GraphitiRetrieverSeparators"];
    nb::list parts = vx::new_list();
    auto section = [&](nb::handle records, vx::Name attribute, vx::Name header, vx::Name separator) {
        nb::list items = texts_of(records, attribute);
        if (vx::len(items) == 0) return;
        nb::str joined = nb::borrow<nb::str>(vx::getattr(separators, separator));
        parts.append(vx::message(texts::kSection, vx::getattr(separators, header),
                                 vx::call1(vx::getattr(joined, "join"), items)));
    };
    section(a["facts"], "fact", "FACTS", "FACT");
    section(a["episodes"], "content", "EPISODES", "EPISODE");
    return vx::call1(vx::getattr(vx::getattr(separators, "SECTION"), "join"), parts);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever") {
    m.attr("__doc__") = "Defines the retriever that queries a Graphiti knowledge graph.";
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_core.event", {"EventEmitter"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.utils.imports", {"check_optional_packages"});
    vx::reexport(m, "vexo_datastore.graph_data_store.graphiti_graph_rag_data_store", {"GraphitiGraphRAGDataStore"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.graph_retriever.constants",
                 {"GraphitiRetrieverConfig", "GraphitiRetrieverSeparators", "ReturnType"});
    vx::reexport(m, "vexo_retrieval.retriever.graph_retriever.graph_rag_retriever", {"BaseGraphRAGRetriever"});
    globals.bind(m);

    vx::ClassBody body(m, "GraphitiGraphRAGRetriever",
                       "Answers a query with the facts, and optionally the episodes, of a Graphiti knowledge graph.");
    body.def(
            "__init__",
            {"self",
             vx::arg("data_store")
                 .ann("GraphitiGraphRAGDataStore")
                 .doc("The Graphiti graph data store: its `query` finds facts, its Graphiti client episodes. Held by "
                      "reference, not checked."),
             vx::arg("include_episodes", false)
                 .ann("bool")
                 .doc("Whether retrieve also searches the ingested episodes, by BM25 keyword search, after the facts; "
                      "read by its truth value. Defaults to False: facts only."),
             vx::arg("default_return_type", vx::getattr(m.attr("ReturnType"), "CHUNKS"))
                 .ann("ReturnType")
                 .doc(
                     "The shape retrieve returns when given no `return_type`: ReturnType.CHUNKS, STRINGS or STRING, or "
                     "their value strings. Anything else, DICT and None included, raises RetrievalValueError. Defaults "
                     "to ReturnType.CHUNKS."),
             vx::kwargs("kwargs").ann("Any").doc("Accepted and ignored."), vx::returns("None")},
            init,
            "Query the Graphiti graph behind `data_store`; the graphiti_core package (the \"kg\" extra) is checked "
            "first.")
        .def("retrieve",
             {"self", query_param(),
              retrieval_params_param(
                  "\"num_results\" is how many facts and how many episodes to ask for (default 5); \"num_facts\" "
                  "and \"num_episodes\", each defaulting to \"num_results\", set the two apart. A key present counts "
                  "even when its value is None; counts are passed on unchecked. A non-empty \"filters\" raises "
                  "RetrievalValueError before any search, neither search can apply it; other keys are ignored and "
                  "the dictionary is never changed. Defaults to None: 5 of each."),
              event_emitter_param(),
              vx::kwargs("kwargs").ann("Any").doc(
                  "`return_type`: ReturnType.CHUNKS, STRINGS or STRING, or their value strings; when absent, the "
                  "constructor's `default_return_type`. Any other value, None included, raises RetrievalValueError "
                  "before any search. Other keywords are ignored."),
              vx::returns("list[Chunk] | list[str] | str")
                  .doc("CHUNKS: one chunk per fact, then one per episode, with their metadata and no score; STRINGS: "
                       "the facts' texts, then the episodes' contents; STRING: a facts section and an episodes "
                       "section, each under its header, \"\" when nothing was found.")},
             retrieve, "Search facts, then episodes when configured, and return them as chunks, strings or one string.")
        .def("_search_episodes",
             {"self", vx::arg("query").ann("str"), vx::arg("num_episodes").ann("int"), vx::returns("list[Any]")},
             search_episodes, "The episodes that match the query by BM25, in the store's index when it names one.")
        .def("_convert_to_chunks",
             {"self", vx::arg("facts").ann("list[Any]"), vx::arg("episodes").ann("list[Any]"),
              vx::returns("list[Chunk]")},
             to_chunks, "One chunk per fact, then one per episode.")
        .def(
            "_convert_to_strings",
            {"self", vx::arg("facts").ann("list[Any]"), vx::arg("episodes").ann("list[Any]"), vx::returns("list[str]")},
            to_strings, "The facts' texts, then the episodes' contents.")
        .def("_convert_to_string",
             {"self", vx::arg("facts").ann("list[Any]"), vx::arg("episodes").ann("list[Any]"), vx::returns("str")},
             to_string, "A facts section and an episodes section, each under its header.")
        .def("_build_fact_metadata", {"self", vx::arg("fact").ann("Any"), vx::returns("dict[str, Any]")}, fact_metadata,
             "The metadata of a fact's chunk.")
        .def("_build_episode_metadata", {"self", vx::arg("episode").ann("Any"), vx::returns("dict[str, Any]")},
             episode_metadata, "The metadata of an episode's chunk.");
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("BaseGraphRAGRetriever")));
}
