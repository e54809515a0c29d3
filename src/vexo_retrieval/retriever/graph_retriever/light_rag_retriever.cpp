// Retrieval from a LightRAG store: the store's answer, or its context cut into
// document chunks, entities and relationships.
#include "core/text.hpp"
#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/graph_retriever/graph.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::graph;

vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"];
    vx::Call().arg(nb::str("lightrag")).kw("extras", nb::str("kg"))(globals["check_optional_packages"]);
    vx::setattr(self, "data_store", a["data_store"]);
    nb::object name = vx::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), "__name__");
    vx::setattr(self, "_logger", vx::get_logger(name));
    return nb::none();
}

vx::Coro retrieve(vx::Args a) {
    nb::handle self = a["self"];
    vx::Local only_need_context = a["only_need_context"];
    vx::Local param;
    {
        nb::handle given = a["retrieval_params"];
        nb::dict params = vx::truthy(given)
                              ? nb::borrow<nb::dict>(vx::call1(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), given))
                              : nb::dict();
        nb::handle only_key = vx::intern("only_need_context");
        if (only_need_context.is_none())
            only_need_context = vx::contains(params, only_key) ? vx::pop(params, only_key) : nb::object(nb::bool_(true));
        vx::pop(params, only_key);
        refuse_filters(params, "LightRAG");
        vx::pop(params, vx::intern("filters"));
        nb::object query_param = vx::import_from("lightrag", "QueryParam");
        param = vx::Call().kw("only_need_context", only_need_context).extra(params)(query_param);
    }
    vx::Local result =
        co_await vx::Call().kw("query", a["query"]).kw("param", param).method(vx::getattr(self, "data_store"), "query");
    if (!vx::truthy(only_need_context)) co_return result.object();

    nb::handle return_type = a["return_type"];
    nb::object type = globals["ReturnType"];
    if (equals_member(return_type, type, {"CHUNKS"})) co_return vx::Call().arg(result).method(self, "_convert_to_chunks");
    if (equals_member(return_type, type, {"DICT"}))
        co_return vx::getattr(vx::Call().arg(result).method(self, "_postprocess_result"), "model_dump")();
    if (equals_member(return_type, type, {"STRINGS"})) {
        nb::list contents;
        vx::for_each(vx::Call().arg(result).method(self, "_convert_to_chunks"),
                     [&](nb::handle chunk) { contents.append(vx::getattr(chunk, "content")); });
        co_return contents;
    }
    co_return result.object();
}

nb::object get(nb::handle element, vx::Name key, nb::handle fallback) {
    return vx::get(element, vx::intern(key), fallback);
}

enum class Section { Chunks, Nodes, Edges };

nb::object build(Section kind, nb::handle element) {
    nb::str empty("");
    if (kind == Section::Chunks) {
        nb::dict metadata;
        metadata["file_path"] = get(element, "file_path", empty);
        metadata["source"] = nb::str("lightrag");
        return vx::Call()
            .kw("id", nb::str(get(element, "id", empty)))
            .kw("content", get(element, "content", empty))
            .kw("metadata", metadata)(globals["Chunk"]);
    }
    // Held here: a call keeps borrowed arguments.
    const bool nodes = kind == Section::Nodes;
    nb::object id = get(element, "id", nb::int_(0));
    nb::object first = get(element, nodes ? vx::Name("entity") : vx::Name("entity1"), empty);
    nb::object second = get(element, nodes ? vx::Name("type") : vx::Name("entity2"), empty);
    nb::object description = get(element, "description", empty), created_at = get(element, "created_at", empty),
               file_path = get(element, "file_path", empty);
    vx::Call call;
    call.kw("id", id)
        .kw(nodes ? vx::Name("entity") : vx::Name("entity_source"), first)
        .kw(nodes ? vx::Name("type") : vx::Name("entity_target"), second)
        .kw("description", description)
        .kw("created_at", created_at)
        .kw("file_path", file_path);
    return call(kind == Section::Nodes ? globals["LightRAGNode"] : globals["LightRAGEdge"]);
}

// The text of one section: after the first `header`, up to its next
// occurrence or the end, cut before `next` when there is one, stripped; null
// when the header does not occur. An exact str is cut where it lies (a
// context can be large); anything else through its own split and strip.
nb::object section_text(nb::handle result, nb::handle header, nb::handle next) {
    if (!PyUnicode_CheckExact(result.ptr())) {
        nb::object parts = vx::Call().arg(header).method(result, "split");
        if (vx::len(parts) < 2) return {};
        nb::object text = vx::getitem(parts, nb::int_(1));
        if (next.is_valid()) text = vx::getitem(vx::Call().arg(next).method(text, "split"), nb::int_(0));
        return vx::Call().method(text, "strip");
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(result.ptr());
    const Py_ssize_t at = vx::find(result, header, 0, n);
    if (at < 0) return {};
    Py_ssize_t begin = at + PyUnicode_GET_LENGTH(header.ptr());
    Py_ssize_t end = vx::find(result, header, begin, n);
    if (end < 0) end = n;
    if (next.is_valid()) {
        const Py_ssize_t cut = vx::find(result, next, begin, end);
        if (cut >= 0) end = cut;
    }
    const int kind = PyUnicode_KIND(result.ptr());
    const void* data = PyUnicode_DATA(result.ptr());
    while (begin < end && vexo::core::is_space(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && vexo::core::is_space(PyUnicode_READ(kind, data, end - 1))) --end;
    return vx::substring(result, static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The records of one section of the context; a failure anywhere gives an
// empty list and one warning, never an error.
template <Section Kind>
nb::object convert(vx::Args& a) {
    nb::handle self = a["self"], result = a["result"];
    static constexpr const char* kHeader[] = {"DOCUMENT_CHUNKS", "ENTITIES", "RELATIONSHIPS"};
    static constexpr const char* kNext[] = {nullptr, "RELATIONSHIPS", "DOCUMENT_CHUNKS"};
    static constexpr const char* kPrefix[] = {"Error parsing chunks: ", "Error parsing nodes: ", "Error parsing edges: "};
    constexpr int k = static_cast<int>(Kind);
    nb::object failure;
    try {
        nb::object sections = globals["LightRAGRetrievalSection"];
        nb::object next;
        if constexpr (kNext[k] != nullptr) next = vx::getattr(sections, kNext[k]);
        nb::object text = section_text(result, vx::getattr(sections, kHeader[k]), next);
        if (!text.is_valid()) return nb::list();
        nb::object data = vx::call1(vx::getattr(globals["json_repair"], "loads"), text);
        nb::list records;
        vx::for_each(data, [&](nb::handle element) { records.append(build(Kind, element)); });
        return records;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = vx::exception_value(e);
    }
    vx::Call().arg(vx::message({kPrefix[k], failure, ". Return empty list."})).method(vx::getattr(self, "_logger"), "warning");
    return nb::list();
}

nb::object postprocess(vx::Args& a) {
    nb::handle self = a["self"], result = a["result"];
    nb::object chunks = vx::Call().arg(result).method(self, "_convert_to_chunks");
    nb::object nodes = vx::Call().arg(result).method(self, "_convert_to_nodes");
    nb::object edges = vx::Call().arg(result).method(self, "_convert_to_edges");
    return vx::Call().kw("chunks", chunks).kw("nodes", nodes).kw("edges", edges)(globals["LightRAGRetrievalResult"]);
}

// The result models: plain pydantic models, types resolved in the module's globals.
void define_models(nb::module_& m) {
    auto record = [&](const char* name, const char* doc, const char* first, const char* second) {
        vx::ModelBody body(m, name, doc);
        body.fields({
            {"id", "int"},
            vx::field(first, "str | None", ""),
            vx::field(second, "str | None", ""),
            vx::field("description", "str | None", ""),
            vx::field("created_at", "str | None", ""),
            vx::field("file_path", "str | None", ""),
        });
        vx::define_model(m, body);
    };
    record("LightRAGNode", "An entity of the knowledge graph.", "entity", "type");
    record("LightRAGEdge", "A relationship between two entities of the knowledge graph.", "entity_source", "entity_target");
    vx::ModelBody result(m, "LightRAGRetrievalResult", "The chunks, entities and relationships of one LightRAG context.");
    result.fields({{"chunks", "list[Chunk]"}, {"nodes", "list[LightRAGNode]"}, {"edges", "list[LightRAGEdge]"}});
    vx::define_model(m, result);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.graph_retriever.light_rag_retriever", false) {
    m.attr("__doc__") = "Defines the retriever that queries a LightRAG knowledge graph.";
    vx::reexport(m, "typing", {"Any"});
    m.attr("json_repair") = vx::import("json_repair");
    vx::reexport(m, "pydantic", {"BaseModel"});
    vx::reexport(m, "vexo_core.event", {"EventEmitter"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.utils", {"LoggerManager"});
    vx::reexport(m, "vexo_core.utils.imports", {"check_optional_packages"});
    vx::reexport(m, "vexo_datastore.graph_data_store.light_rag_data_store", {"BaseLightRAGDataStore"});
    vx::reexport(m, "vexo_retrieval.retriever.graph_retriever.constants", {"LightRAGRetrievalSection", "ReturnType"});
    vx::reexport(m, "vexo_retrieval.retriever.graph_retriever.graph_rag_retriever", {"BaseGraphRAGRetriever"});
    globals.bind(m);
    define_models(m);

    vx::ClassBody body(m, "LightRAGRetriever", "Answers a query from a LightRAG knowledge graph.");
    body.def("__init__", {"self", vx::arg("data_store").ann("BaseLightRAGDataStore"), vx::returns("None")}, init)
        .def("retrieve",
             {"self", vx::arg("query").ann("str"), vx::arg("retrieval_params", nb::none()).ann("dict[str, Any] | None"),
              vx::arg("event_emitter", nb::none()).ann("EventEmitter | None"),
              vx::arg("return_type", vx::getattr(m.attr("ReturnType"), "CHUNKS")).ann("ReturnType"),
              vx::arg("only_need_context", nb::none()).ann("bool | None"),
              vx::returns("str | list[str] | list[Chunk] | dict[str, Any]")},
             retrieve,
             "Query the store; with only the context asked for, return its document chunks, their texts, or a "
             "dictionary of chunks, nodes and edges.")
        .def("_convert_to_chunks", {"self", vx::arg("result").ann("str"), vx::returns("list[Chunk]")}, convert<Section::Chunks>,
             "The document chunks of a context.")
        .def("_convert_to_nodes", {"self", vx::arg("result").ann("str"), vx::returns("list[LightRAGNode]")},
             convert<Section::Nodes>, "The entities of a context.")
        .def("_convert_to_edges", {"self", vx::arg("result").ann("str"), vx::returns("list[LightRAGEdge]")},
             convert<Section::Edges>, "The relationships of a context.")
        .def("_postprocess_result", {"self", vx::arg("result").ann("str"), vx::returns("LightRAGRetrievalResult")},
             postprocess, "The chunks, entities and relationships of a context.");
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseGraphRAGRetriever")));
}
