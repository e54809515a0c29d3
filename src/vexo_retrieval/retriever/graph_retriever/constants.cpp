// The return shapes, LightRAG section headers and Graphiti texts that the graph
// retrievers share.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

constexpr char kModule[] = "vexo_retrieval.retriever.graph_retriever.constants";

nb::object str_enum(const char* name, const char* doc,
                    std::initializer_list<std::pair<const char*, const char*>> members) {
    vx::ClassBody body(kModule, name, doc);
    for (const auto& [member, value] : members) body.attr(member, nb::str(value));
    return vx::make_class(body, nb::make_tuple(vx::import_from("enum", "StrEnum")));
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.graph_retriever.constants") {
    m.attr("__doc__") = "Constants of the graph retrievers.";
    vx::reexport(m, "enum", {"StrEnum"});
    m.attr("ReturnType") =
        str_enum("ReturnType", "The shapes a graph retriever can return.",
                 {{"CHUNKS", "chunks"}, {"STRINGS", "strings"}, {"STRING", "string"}, {"DICT", "dict"}});
    m.attr("LightRAGRetrievalSection") =
        str_enum("LightRAGRetrievalSection", "The headers that open the sections of a LightRAG context.",
                 {{"ENTITIES", "-----Entities(KG)-----"},
                  {"RELATIONSHIPS", "-----Relationships(KG)-----"},
                  {"DOCUMENT_CHUNKS", "-----Document Chunks(DC)-----"}});

    vx::ClassBody config(m, "GraphitiRetrieverConfig", "Defaults of the Graphiti retriever.");
    config.attr("DEFAULT_NUM_RESULTS", nb::int_(5));
    vx::define_class(m, config, nb::make_tuple());

    vx::ClassBody separators(m, "GraphitiRetrieverSeparators",
                             "The texts that build the Graphiti retriever's one-string output.");
    separators.attr("FACTS", nb::str("-----Facts(KG)-----"))
        .attr("EPISODES", nb::str("-----Episodes-----"))
        .attr("SECTION", nb::str("\n\n"))
        .attr("FACT", nb::str("\n\n"))
        .attr("EPISODE", nb::str("\n\n"));
    vx::define_class(m, separators, nb::make_tuple());
}
