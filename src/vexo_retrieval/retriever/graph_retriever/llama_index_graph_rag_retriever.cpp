// Retrieval from a LlamaIndex property graph through its composite retriever:
// vector context, text-to-Cypher and language-model synonyms.
#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/graph_retriever/graph.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::graph;

constexpr char kPropertyGraph[] = "llama_index.core.indices.property_graph";

vx::Kept cls;
vx::Globals globals;

bool accepted(nb::handle return_type) {
    return equals_member(return_type, globals["ReturnType"], {"CHUNKS", "STRINGS"});
}

// The store's model when it holds one, else the caller's.
nb::object model(nb::handle store, vx::Name attribute, nb::handle given) {
    nb::object own = vx::getattr(store, attribute, nb::none());
    return vx::truthy(own) ? own : nb::borrow(given);
}

// index_type.from_existing over the store, with the models chosen, one
// extractor_type() and every extra keyword of the constructor.
nb::object build_index(vx::Args& a, nb::handle index_type, nb::handle extractor_type, nb::handle llm,
                       nb::handle embed_model) {
    nb::list extractors = vx::new_list();
    extractors.append(extractor_type());
    return vx::Call()
        .kw("llm", llm)
        .kw("embed_model", embed_model)
        .kw("embed_kg_nodes", nb::bool_(!embed_model.is_none()))
        .kw("property_graph_store", a["data_store"])
        .kw("vector_store", a["vector_store"])
        .kw("kg_extractors", extractors)
        .extra(a["kwargs"])
        .method(index_type, "from_existing");
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], store = a["data_store"];
    vx::Call().arg(nb::str("llama_index")).kw("extras", nb::str("kg"))(globals["check_optional_packages"]);
    nb::object extractor_type = vx::import_from(kPropertyGraph, "ImplicitPathExtractor");
    nb::object index_type = vx::import_from(kPropertyGraph, "PropertyGraphIndex");
    vx::Call().super_method(cls, self, "__init__");

    vx::setattr(self, "_graph_store", store);
    nb::object llm = model(store, "llm", a["llama_index_llm"]);
    nb::object embed_model = model(store, "embed_model", a["embed_model"]);
    vx::setattr(self, "_llm", llm);
    vx::setattr(self, "_embed_model", embed_model);
    vx::Call()
        .arg(nb::str("llama_index_llm"))
        .arg(a["llama_index_llm"])
        .arg(store)
        .arg(nb::str("llm"))
        .arg(nb::str("lm_invoker=..."))
        .method(self, "_check_and_warn_deprecated_param");
    vx::Call()
        .arg(nb::str("embed_model"))
        .arg(a["embed_model"])
        .arg(store)
        .arg(nb::str("embed_model"))
        .arg(nb::str("em_invoker=..."))
        .method(self, "_check_and_warn_deprecated_param");

    vx::setattr(self, "_index", build_index(a, index_type, extractor_type, llm, embed_model));
    vx::setattr(
        self, "_property_graph_retriever",
        vx::Call().arg(store).arg(a["property_graph_retriever"]).method(self, "_setup_property_graph_retriever"));

    nb::object default_type =
        vx::get(a["kwargs"], vx::intern("default_return_type"), vx::getattr(globals["ReturnType"], "CHUNKS"));
    vx::setattr(self, "_default_return_type", default_type);
    if (!accepted(default_type)) refuse_return_type(default_type);
    return nb::none();
}

nb::object setup_property_graph_retriever(vx::Args& a) {
    nb::handle self = a["self"], kwargs = a["kwargs"];
    nb::object composite = vx::import_from(kPropertyGraph, "PGRetriever");
    if (vx::truthy(a["property_graph_retriever"])) return nb::borrow(a["property_graph_retriever"]);

    nb::object logger = globals["logger"];
    nb::list retrievers = vx::new_list();
    if (vx::truthy(vx::getattr(vx::getattr(self, "_index"), "vector_store")) ||
        vx::truthy(vx::getattr(a["graph_store"], "supports_vector_queries"))) {
        vx::log(logger, vx::Level::Info, vx::message(texts::kSettingUpVectorContext));
        retrievers.append(vx::Call().extra(kwargs).method(self, "_setup_vector_context_retriever"));
    }
    if (vx::truthy(vx::getattr(self, "_llm"))) {
        vx::log(logger, vx::Level::Info, vx::message(texts::kSettingUpCypherAndSynonym));
        retrievers.append(vx::Call().extra(kwargs).method(self, "_setup_text_to_cypher_retriever"));
        retrievers.append(vx::Call().extra(kwargs).method(self, "_setup_llm_synonym_retriever"));
    }
    if (vx::len(retrievers) == 0) vx::raise(vx::Coded::Value, vx::message(texts::kNoSubRetrievers));
    return vx::Call().arg(retrievers).extra(kwargs)(composite);
}

nb::object setup_vector_context(vx::Args& a) {
    nb::handle self = a["self"];
    nb::object type =
        vx::import_from("llama_index.core.indices.property_graph.sub_retrievers.vector", "VectorContextRetriever");
    return vx::Call()
        .kw("graph_store", vx::getattr(self, "_graph_store"))
        .kw("vector_store", vx::getattr(vx::getattr(self, "_index"), "vector_store"))
        .kw("embed_model", vx::getattr(self, "_embed_model"))
        .extra(a["kwargs"])(type);
}

nb::object setup_text_to_cypher(vx::Args& a) {
    nb::handle self = a["self"];
    nb::object type = vx::import_from("llama_index.core.indices.property_graph.sub_retrievers.text_to_cypher",
                                      "TextToCypherRetriever");
    nb::dict kwargs = vx::copy_dict(a["kwargs"]);
    nb::object validator =
        vx::Call().arg(nb::str("cypher_validator")).arg(globals["clean_cypher_query"]).method(kwargs, "pop");
    return vx::Call()
        .kw("graph_store", vx::getattr(self, "_graph_store"))
        .kw("llm", vx::getattr(self, "_llm"))
        .kw("cypher_validator", validator)
        .extra(kwargs)(type);
}

nb::object setup_llm_synonym(vx::Args& a) {
    nb::handle self = a["self"];
    nb::object type =
        vx::import_from("llama_index.core.indices.property_graph.sub_retrievers.llm_synonym", "LLMSynonymRetriever");
    return vx::Call()
        .kw("graph_store", vx::getattr(self, "_graph_store"))
        .kw("llm", vx::getattr(self, "_llm"))
        .extra(a["kwargs"])(type);
}

nb::object check_and_warn(vx::Args& a) {
    if (a["param_value"].is_none()) return nb::none();
    nb::handle name = a["param_name"], attribute = a["data_store_attr"];
    nb::object held = vx::getattr(a["data_store"], attribute, nb::none());
    nb::str text = !held.is_none() ? vx::message(texts::kDeprecatedStoreHolds, name, attribute)
                                   : vx::message(texts::kDeprecatedUseStore, name, a["example_usage"]);
    vx::log(globals["logger"], vx::Level::Warning, text);
    return nb::none();
}

// The composite retriever's results as chunks (id, text, node metadata and
// score) or as their texts.
nb::object returned(nb::handle results, nb::handle return_type) {
    const bool chunks = equals_member(return_type, globals["ReturnType"], {"CHUNKS"});
    nb::object chunk_type = globals["Chunk"];
    nb::list out = vx::new_list();
    vx::for_each(results, [&](nb::handle result) {
        if (!chunks) {
            out.append(vx::getattr(result, "text"));
            return;
        }
        nb::object id = vx::getattr(result, "id_"), text = vx::getattr(result, "text");
        nb::object metadata = vx::getattr(vx::getattr(result, "node"), "metadata");
        nb::object score = vx::getattr(result, "score");
        out.append(vx::Call().kw("id", id).kw("content", text).kw("metadata", metadata).kw("score", score)(chunk_type));
    });
    return out;
}

vx::Coro retrieve(vx::Args a) {
    nb::handle self = a["self"], given = a["retrieval_params"];
    vx::Local return_type = vx::get(a["kwargs"], vx::intern("return_type"), vx::getattr(self, "_default_return_type"));
    if (!accepted(return_type)) refuse_return_type(return_type);
    refuse_filters(given, "LlamaIndex");
    auto found = [&]() -> vx::Coro {
        // The caller's dictionary is read, never changed.
        vx::Local params = vx::new_dict();
        if (vx::truthy(given)) {
            if (!PyDict_Check(given.ptr()))
                vx::raise(PyExc_TypeError, vx::message(texts::kParamsNotDict, vx::getattr(given.type(), "__name__")));
            params = vx::copy_dict(given);
            vx::pop(params, vx::intern("filters"));
        }
        vx::Local retriever = vx::getattr(self, "_property_graph_retriever");
        nb::object results = co_await vx::Call().arg(a["query"]).extra(params).method(retriever, "aretrieve");
        co_return returned(results, return_type);
    };
    vx::Outcome outcome = co_await vx::attempt(found());
    co_return vx::recover(outcome, [&](nb::handle failure) {
        vx::log(globals["logger"], vx::Level::Error, vx::message(texts::kRetrieveFailed, failure));
        return vx::new_list();
    });
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever") {
    m.attr("__doc__") =
        "Defines the retriever implementation to retrieve from a knowledge graph with LlamaIndex PropertyGraphIndex.";
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_core.event", {"EventEmitter"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.utils", {"LoggerManager"});
    vx::reexport(m, "vexo_core.utils.imports", {"check_optional_packages"});
    vx::reexport(m, "vexo_datastore.graph_data_store.llama_index_graph_rag_data_store",
                 {"LlamaIndexGraphRAGDataStore"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.retriever.graph_retriever.constants", {"ReturnType"});
    vx::reexport(m, "vexo_retrieval.retriever.graph_retriever.graph_rag_retriever", {"BaseGraphRAGRetriever"});
    vx::reexport(m, "vexo_retrieval.retriever.graph_retriever.util", {"clean_cypher_query"});
    // The llama_index types of the annotations, for type checkers only: the
    // package is loaded when a retriever is built, never with the module.
    vx::import_for_typing(m, "llama_index.core.base.embeddings.base", {"BaseEmbedding"});
    vx::import_for_typing(m, "llama_index.core.base.llms.base", {"BaseLLM"});
    vx::import_for_typing(m, "llama_index.core.graph_stores.types", {"PropertyGraphStore"});
    vx::import_for_typing(m, "llama_index.core.indices.property_graph",
                          {"LLMSynonymRetriever", "PGRetriever", "TextToCypherRetriever", "VectorContextRetriever"});
    vx::import_for_typing(m, "llama_index.core.vector_stores.types", {"BasePydanticVectorStore"});
    vx::module_logger(m, "logger", vx::Loggers::Manager);
    globals.bind(m);

    vx::ClassBody body(m, "LlamaIndexGraphRAGRetriever",
                       "Answers a query from a LlamaIndex property graph through vector-context, text-to-Cypher and "
                       "synonym sub-retrievers.");
    body.def("__init__",
             {"self",
              vx::arg("data_store")
                  .ann("LlamaIndexGraphRAGDataStore | PropertyGraphStore")
                  .doc("The property-graph store searched, a LlamaIndexGraphRAGDataStore or a llama_index "
                       "PropertyGraphStore; its `llm` and `embed_model`, when set, take precedence over the arguments "
                       "below. Held by reference."),
              vx::arg("property_graph_retriever", nb::none())
                  .ann("PGRetriever | None")
                  .doc("A ready composite retriever, used as it comes. Defaults to None: one is built from the "
                       "sub-retrievers the store and models allow (vector context when the index has a vector store or "
                       "the store supports vector queries; text-to-Cypher and synonyms when a language model is set), "
                       "and RetrievalValueError is raised when none is possible."),
              vx::arg("llama_index_llm", nb::none())
                  .ann("BaseLLM | None")
                  .doc("Deprecated, logged with a warning when given: the language model of the text-to-Cypher and "
                       "synonym sub-retrievers, used only when the store holds none. Defaults to None."),
              vx::arg("embed_model", nb::none())
                  .ann("BaseEmbedding | None")
                  .doc("Deprecated the same way: the embedding model, used only when the store holds none; the graph's "
                       "nodes are embedded exactly when an embedding model is set. Defaults to None."),
              vx::arg("vector_store", nb::none())
                  .ann("BasePydanticVectorStore | None")
                  .doc("A llama_index vector store handed to the index. Defaults to None."),
              vx::kwargs("kwargs").ann("Any").doc(
                  "`default_return_type`, the shape retrieve returns when given no `return_type`: "
                  "ReturnType.CHUNKS (the default) or STRINGS, or their value strings; anything else raises "
                  "RetrievalValueError once the index is built. All keywords, `default_return_type` included, go "
                  "to PropertyGraphIndex.from_existing; one that repeats a keyword this retriever sets there raises "
                  "TypeError."),
              vx::returns("None")},
             init,
             "Build the property-graph index over `data_store` and its composite retriever; the llama_index package "
             "(the \"kg\" extra) is checked first.")
        .def("_setup_property_graph_retriever",
             {"self", vx::arg("graph_store").ann("LlamaIndexGraphRAGDataStore | PropertyGraphStore"),
              vx::arg("property_graph_retriever", nb::none()).ann("PGRetriever | None"),
              vx::kwargs("kwargs").ann("Any"), vx::returns("PGRetriever")},
             setup_property_graph_retriever,
             "The given composite retriever, or one over the sub-retrievers the store and models allow.")
        .def("retrieve",
             {"self", query_param(),
              retrieval_params_param(
                  "Keyword arguments of the composite retriever's aretrieve, read from a copy: the caller's "
                  "dictionary is never changed. A non-empty \"filters\" raises RetrievalValueError, the graph "
                  "cannot apply it; an empty one is dropped. A value that is not a dictionary is logged as an error "
                  "and gives an empty list. Defaults to None: no keywords."),
              event_emitter_param(),
              vx::kwargs("kwargs").ann("Any").doc(
                  "`return_type`: ReturnType.CHUNKS or STRINGS, or their value strings; when absent, the "
                  "constructor's default. Any other value, None included, raises RetrievalValueError. Other "
                  "keywords are ignored."),
              vx::returns("str | list[str] | list[Chunk] | dict[str, Any]")
                  .doc("CHUNKS: one chunk per result, with its id, text, node metadata and score; STRINGS: the "
                       "results' texts. A failure of the search, or of turning its results into chunks, is logged as "
                       "an error and gives an empty list.")},
             retrieve, "Retrieve from the property graph, as chunks or as texts.")
        .def("_setup_vector_context_retriever",
             {"self", vx::kwargs("kwargs").ann("Any"), vx::returns("VectorContextRetriever")}, setup_vector_context,
             "The sub-retriever over the graph's node embeddings.")
        .def("_setup_text_to_cypher_retriever",
             {"self", vx::kwargs("kwargs").ann("Any"), vx::returns("TextToCypherRetriever")}, setup_text_to_cypher,
             "The sub-retriever whose model writes Cypher, tidied by clean_cypher_query unless a validator is given; a "
             "text that clean_cypher_query refuses (more than one statement) fails the retrieval, as any failure of "
             "the sub-retriever does.")
        .def("_setup_llm_synonym_retriever",
             {"self", vx::kwargs("kwargs").ann("Any"), vx::returns("LLMSynonymRetriever")}, setup_llm_synonym,
             "The sub-retriever that expands the query into synonyms with the model.")
        .def("_check_and_warn_deprecated_param",
             {"self", vx::arg("param_name").ann("str"), vx::arg("param_value").ann("Any"),
              vx::arg("data_store").ann("LlamaIndexGraphRAGDataStore | PropertyGraphStore"),
              vx::arg("data_store_attr").ann("str"), vx::arg("example_usage").ann("str"), vx::returns("None")},
             check_and_warn, "Log that a deprecated argument was given, and what replaces it.");
    cls = vx::define_class(m, body, nb::make_tuple(m.attr("BaseGraphRAGRetriever")));
}
