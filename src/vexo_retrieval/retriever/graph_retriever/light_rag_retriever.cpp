// Retrieval from a LightRAG store: the store's answer, or its context cut into
// document chunks, entities and relationships.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    vx::keep_class_logger(self, globals["LoggerManager"]);
    return nb::none();
}

// QueryParam(only_need_context=..., **the other keys), and the only_need_context
// it got: the argument when given, else the key's value, else True. Built from
// a copy of the caller's parameters (anything dict() takes), which is never
// changed; the key is never passed on, and a "filters" is refused when set and
// dropped when empty.
std::pair<nb::object, nb::object> make_query_param(nb::handle retrieval_params, nb::handle only_need_context) {
    nb::dict params = vx::truthy(retrieval_params)
                          ? nb::borrow<nb::dict>(vx::call1(vx::builtin("dict"), retrieval_params))
                          : vx::new_dict();
    nb::handle only_key = vx::intern("only_need_context");
    nb::object decided = nb::borrow(only_need_context);
    if (decided.is_none())
        decided = vx::contains(params, only_key) ? vx::pop(params, only_key) : nb::object(nb::bool_(true));
    vx::pop(params, only_key);
    refuse_filters(params, "LightRAG");
    vx::pop(params, vx::intern("filters"));
    nb::object type = vx::import_from("lightrag", "QueryParam");
    return {vx::Call().kw("only_need_context", decided).extra(params)(type), decided};
}

bool unreadable(nb::handle result);

// A context in the shape `return_type` names: its chunks, their texts or the
// dictionary of chunks, nodes and edges; any other type gets the context itself.
nb::object shaped(nb::handle self, nb::handle result, nb::handle return_type) {
    nb::object type = globals["ReturnType"];
    const bool chunks = equals_member(return_type, type, {"CHUNKS"});
    const bool dict = !chunks && equals_member(return_type, type, {"DICT"});
    if (!chunks && !dict && !equals_member(return_type, type, {"STRINGS"})) return nb::borrow(result);
    if (unreadable(result))
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(texts::kUnreadableContext));
    if (chunks) return vx::Call().arg(result).method(self, "_convert_to_chunks");
    if (dict) return vx::getattr(vx::Call().arg(result).method(self, "_postprocess_result"), "model_dump")();
    nb::list contents = vx::new_list();
    vx::for_each(vx::Call().arg(result).method(self, "_convert_to_chunks"),
                 [&](nb::handle chunk) { contents.append(vx::getattr(chunk, "content")); });
    return contents;
}

vx::Coro retrieve(vx::Args a) {
    nb::handle self = a["self"];
    auto [built, decided] = make_query_param(a["retrieval_params"], a["only_need_context"]);
    vx::Local param = std::move(built), only_need_context = std::move(decided);
    vx::Local store = vx::getattr(self, "data_store");
    vx::Local result = co_await vx::Call().kw("query", a["query"]).kw("param", param).method(store, "query");
    if (!vx::truthy(only_need_context)) co_return result.object();
    co_return shaped(self, result, a["return_type"]);
}

nb::object get(nb::handle element, vx::Name key, nb::handle fallback) {
    return vx::get(element, vx::intern(key), fallback);
}

// The sections of a context; Other is a header line that names none of them
// ("-----Vector Context-----"): it only ends the section before it.
enum class Section { Chunks, Nodes, Edges, References, Other };

// How a section was found: under the stated headers ("-----Entities(KG)-----",
// ...), found anywhere in the text, whose elements carry their own "id" and
// "file_path"; or under header lines known by their shape, each alone on its
// line ("---Document Chunks---", "Knowledge Graph Data (Entity):", ...), whose
// elements may carry neither: their position in the section stands for the
// id and a chunk's "reference_id" is looked up in the reference list.
enum class Layout { Stated, Lines };

// The section a header's words name, in the order of kNames: a reference
// list before all (its header may name the chunks it serves), then entities,
// relationships and chunks.
class Words {
public:
    void add(std::string_view word) {
        any_ = true;
        for (const auto& [section, names] : kNames)
            for (std::string_view name : names)
                if (same_letters(word, name)) found_[static_cast<std::size_t>(section)] = true;
    }
    bool empty() const { return !any_; }
    Section section() const {
        for (const Names& n : kNames)
            if (found_[static_cast<std::size_t>(n.section)]) return n.section;
        return Section::Other;
    }

private:
    struct Names {
        Section section;
        std::string_view names[2];  // singular, plural
    };
    static constexpr Names kNames[] = {
        {Section::References, {"reference", "references"}},
        {Section::Nodes, {"entity", "entities"}},
        {Section::Edges, {"relationship", "relationships"}},
        {Section::Chunks, {"chunk", "chunks"}},
    };
    // ASCII letters compared without case.
    static bool same_letters(std::string_view a, std::string_view b) {
        if (a.size() != b.size() || a.empty()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((a[i] | 0x20) != b[i]) return false;
        return true;
    }
    bool found_[4] = {false, false, false, false};
    bool any_ = false;
};

// A str read in place, cut into lines at "\n" alone: a JSON line may hold
// other line separators unescaped.
class Text {
public:
    explicit Text(nb::handle s)
        : s_(s), kind_(PyUnicode_KIND(s.ptr())), data_(PyUnicode_DATA(s.ptr())), size_(PyUnicode_GET_LENGTH(s.ptr())) {}

    struct Line {
        Py_ssize_t begin, end;   // stripped
        Py_ssize_t start, next;  // the whole line, and where the next one starts
    };

    // The line that starts at `at` (< size).
    Line line(Py_ssize_t at) const {
        Py_ssize_t next = at;
        while (next < size_ && (*this)[next] != U'\n') ++next;
        Line l{at, next, at, next < size_ ? next + 1 : size_};
        strip(l.begin, l.end);
        return l;
    }
    // The text from `begin` to `end`, white space stripped at both ends.
    nb::str stripped(Py_ssize_t begin, Py_ssize_t end) const {
        strip(begin, end);
        return vx::substring(s_, static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    }
    template <class F>
    void for_each_line(Py_ssize_t from, Py_ssize_t to, F&& f) const {
        for (Py_ssize_t at = from; at < to;) {
            Line l = line(at);
            if (!f(l)) return;
            at = l.next;
        }
    }
    bool starts_with(const Line& l, std::string_view prefix) const { return matches(l.begin, l.end, prefix); }
    // The section a line heads, if it is a header line. The releases write
    // two shapes: a title between runs of three or more hyphens
    // ("-----Entities(KG)-----", "---Document Chunks---"), or a title that
    // ends in a colon, a note in parentheses allowed after it ("Knowledge
    // Graph Data (Entity):", "Document Chunks (DC) Reference Document List:
    // (Each entry ...)"). The title's words name the section.
    std::optional<Section> header(const Line& l) const {
        Py_ssize_t lead = l.begin, trail = l.end;
        while (lead < l.end && (*this)[lead] == U'-') ++lead;
        while (trail > lead && (*this)[trail - 1] == U'-') --trail;
        if (lead - l.begin >= 3 && l.end - trail >= 3) {
            Words words;
            const Py_ssize_t end = title(lead, trail, words);
            return end == trail && !words.empty() ? std::optional(words.section()) : std::nullopt;
        }
        if (l.begin == l.end || !letter((*this)[l.begin])) return std::nullopt;
        Words words;
        Py_ssize_t at = title(l.begin, l.end, words);
        if (at == l.end || (*this)[at] != U':') return std::nullopt;
        at = skip_blanks(at + 1, l.end);
        if (at < l.end && (at = group_end(at, l.end)) != l.end) return std::nullopt;
        return words.section();
    }
    char32_t operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    Py_ssize_t size() const { return size_; }

private:
    static bool letter(char32_t c) { return (c | 0x20) >= U'a' && (c | 0x20) <= U'z'; }
    static bool blank(char32_t c) { return c == U' ' || c == U'\t'; }
    Py_ssize_t skip_blanks(Py_ssize_t at, Py_ssize_t end) const {
        while (at < end && blank((*this)[at])) ++at;
        return at;
    }
    // The end of the group in parentheses that opens at `at`, after its
    // closing one; `at` itself when none opens there or it does not close.
    Py_ssize_t group_end(Py_ssize_t at, Py_ssize_t end) const {
        if ((*this)[at] != U'(') return at;
        int depth = 0;
        for (Py_ssize_t i = at; i < end; ++i) {
            if ((*this)[i] == U'(') ++depth;
            else if ((*this)[i] == U')' && --depth == 0) return i + 1;
        }
        return at;
    }
    // Reads a title from `at`: words of ASCII letters, blanks, and groups in
    // parentheses, whose content is one word ("(KG)", "(Entity)"), counted
    // among the words, or a note, passed over. Returns where it stops: `end`,
    // or the first character that belongs to none of these.
    Py_ssize_t title(Py_ssize_t at, Py_ssize_t end, Words& words) const {
        std::string word;
        auto add = [&](Py_ssize_t from, Py_ssize_t to) {
            word.clear();
            for (Py_ssize_t i = from; i < to; ++i) word.push_back(static_cast<char>((*this)[i]));
            words.add(word);
        };
        while (at < end) {
            const char32_t c = (*this)[at];
            if (blank(c)) {
                ++at;
            } else if (letter(c)) {
                Py_ssize_t to = at;
                while (to < end && letter((*this)[to])) ++to;
                add(at, to);
                at = to;
            } else if (const Py_ssize_t to = group_end(at, end); to != at) {
                Py_ssize_t inner = at + 1;
                while (inner < to - 1 && letter((*this)[inner])) ++inner;
                if (inner == to - 1) add(at + 1, to - 1);
                at = to;
            } else {
                break;
            }
        }
        return at;
    }
    void strip(Py_ssize_t& begin, Py_ssize_t& end) const {
        while (begin < end && vexo::core::is_space((*this)[begin])) ++begin;
        while (end > begin && vexo::core::is_space((*this)[end - 1])) --end;
    }
    bool matches(Py_ssize_t at, Py_ssize_t end, std::string_view ascii) const {
        if (end - at < static_cast<Py_ssize_t>(ascii.size())) return false;
        for (char c : ascii)
            if ((*this)[at++] != static_cast<unsigned char>(c)) return false;
        return true;
    }

    nb::handle s_;
    int kind_;
    const void* data_;
    Py_ssize_t size_;
};

// The body of the first header line of `section`, up to the next header line
// of any section or the end, stripped; null when no such line occurs.
nb::object line_section_text(nb::handle result, Section section) {
    Text text(result);
    Py_ssize_t begin = -1, end = text.size();
    text.for_each_line(0, text.size(), [&](const Text::Line& l) {
        const std::optional<Section> header = text.header(l);
        if (!header) return true;
        if (begin >= 0) {
            end = l.start;
            return false;
        }
        if (*header == section) begin = l.next;
        return true;
    });
    if (begin < 0) return {};
    return text.stripped(begin, end);
}

constexpr vx::Name kStatedHeader[] = {"DOCUMENT_CHUNKS", "ENTITIES", "RELATIONSHIPS"};

// Whether a str context is read in the Lines layout: a line heads one of the
// sections and is not a stated header, which is read where it stands in the
// text. A context with such a line is read in that layout alone: the stated
// headers are found anywhere, so an entity or a chunk whose text holds one
// would otherwise be taken for a section.
bool line_layout(nb::handle result) {
    Text text(result);
    nb::object sections = globals["LightRAGRetrievalSection"];
    auto stated = [&](const Text::Line& l) {
        for (vx::Name name : kStatedHeader) {
            nb::object header = vx::getattr(sections, name);
            if (vx::len(header) == static_cast<std::size_t>(l.end - l.begin) &&
                vx::find(result, header, l.begin, l.end) == l.begin)
                return true;
        }
        return false;
    };
    bool found = false;
    text.for_each_line(0, text.size(), [&](const Text::Line& l) {
        const std::optional<Section> header = text.header(l);
        found = header && *header != Section::Other && !stated(l);
        return !found;
    });
    return found;
}

// The reference list of a context: "[1] a.txt" lines as {"1": "a.txt"}.
nb::dict references(nb::handle result) {
    nb::dict paths = vx::new_dict();
    nb::object body = line_section_text(result, Section::References);
    if (!body.is_valid()) return paths;
    Text text(body);
    text.for_each_line(0, text.size(), [&](const Text::Line& l) {
        if (l.begin == l.end || text[l.begin] != U'[') return true;
        Py_ssize_t close = l.begin + 1;
        while (close < l.end && text[close] != U']') ++close;
        if (close == l.end) return true;
        Py_ssize_t path = close + 1;
        while (path < l.end && vexo::core::is_space(text[path])) ++path;
        nb::str id =
            vx::substring(body, static_cast<std::size_t>(l.begin + 1), static_cast<std::size_t>(close - l.begin - 1));
        paths[id] = vx::substring(body, static_cast<std::size_t>(path), static_cast<std::size_t>(l.end - path));
        return true;
    });
    return paths;
}

// The elements of a section: one JSON array, or one JSON object per line
// (a code fence around either), each line then parsed alone: the lenient
// parser reads a run of objects as some of them, or as the last alone.
nb::object elements(nb::handle text) {
    nb::object loads = vx::getattr(globals["json_repair"], "loads");
    std::vector<Text::Line> objects;
    if (PyUnicode_Check(text.ptr())) {
        Text lines(text);
        bool each_an_object = true;
        lines.for_each_line(0, lines.size(), [&](const Text::Line& l) {
            if (l.begin == l.end || lines.starts_with(l, "```")) return true;
            each_an_object = lines[l.begin] == U'{' && lines[l.end - 1] == U'}';
            objects.push_back(l);
            return each_an_object;
        });
        if (!each_an_object) objects.clear();
    }
    if (objects.empty()) return vx::call1(loads, text);
    nb::list parsed = vx::new_list();
    for (const Text::Line& l : objects)
        parsed.append(vx::call1(
            loads, vx::substring(text, static_cast<std::size_t>(l.begin), static_cast<std::size_t>(l.end - l.begin))));
    return parsed;
}

nb::object build(Section kind, Layout layout, nb::handle element, std::size_t position, nb::handle paths) {
    nb::str empty("");
    const bool lines = layout == Layout::Lines;
    if (kind == Section::Chunks) {
        nb::object id = get(element, "id", lines ? nb::str(std::to_string(position).c_str()) : empty);
        nb::object file_path = get(element, "file_path", lines ? nb::object(nb::none()) : nb::object(empty));
        if (lines && file_path.is_none())
            file_path = vx::get(paths, nb::str(get(element, "reference_id", empty)), empty);
        nb::dict metadata = vx::new_dict();
        metadata["file_path"] = file_path;
        metadata["source"] = nb::str("lightrag");
        return vx::Call()
            .kw("id", nb::str(id))
            .kw("content", get(element, "content", empty))
            .kw("metadata", metadata)(globals["Chunk"]);
    }
    // Held here: a call keeps borrowed arguments.
    const bool nodes = kind == Section::Nodes;
    nb::object id = get(element, "id", nb::int_(lines ? static_cast<long long>(position) : 0));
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
    return call(nodes ? globals["LightRAGNode"] : globals["LightRAGEdge"]);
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
    Text text(result);
    const Py_ssize_t n = text.size();
    const Py_ssize_t at = vx::find(result, header, 0, n);
    if (at < 0) return {};
    Py_ssize_t begin = at + PyUnicode_GET_LENGTH(header.ptr());
    Py_ssize_t end = vx::find(result, header, begin, n);
    if (end < 0) end = n;
    if (next.is_valid()) {
        const Py_ssize_t cut = vx::find(result, next, begin, end);
        if (cut >= 0) end = cut;
    }
    return text.stripped(begin, end);
}

// The stated header that ends a section's text: the relationships end the
// entities, the document chunks end the relationships; null for the chunks.
nb::object next_header(Section kind, nb::handle sections) {
    if (kind == Section::Nodes) return vx::getattr(sections, "RELATIONSHIPS");
    if (kind == Section::Edges) return vx::getattr(sections, "DOCUMENT_CHUNKS");
    return {};
}

// The records of one section of the context, in its order; an empty list
// when the section is absent.
nb::object records(Section kind, nb::handle result) {
    const auto k = static_cast<std::size_t>(kind);
    nb::object sections = globals["LightRAGRetrievalSection"];
    const Layout layout = PyUnicode_Check(result.ptr()) && line_layout(result) ? Layout::Lines : Layout::Stated;
    nb::object text = layout == Layout::Lines
                          ? line_section_text(result, kind)
                          : section_text(result, vx::getattr(sections, kStatedHeader[k]), next_header(kind, sections));
    if (!text.is_valid()) return vx::new_list();
    nb::object paths = kind == Section::Chunks && layout == Layout::Lines ? nb::object(references(result)) : nb::none();
    nb::list out = vx::new_list();
    std::size_t position = 0;
    vx::for_each(elements(text),
                 [&](nb::handle element) { out.append(build(kind, layout, element, ++position, paths)); });
    return out;
}

// The warning of a section that could not be parsed.
constexpr const char* kUnparsed[] = {texts::kChunksUnparsed, texts::kNodesUnparsed, texts::kEdgesUnparsed};

// The records of one section; a failure anywhere gives an empty list and one
// warning, never an error.
template <Section Kind>
nb::object convert(vx::Args& a) {
    nb::handle self = a["self"], result = a["result"];
    vx::Outcome parsed = vx::attempt([&] { return records(Kind, result); });
    return vx::recover(parsed, [&](nb::handle failure) {
        constexpr auto k = static_cast<std::size_t>(Kind);
        vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(kUnparsed[k], failure));
        return vx::new_list();
    });
}

// lightrag's own answer for "nothing found", or None when lightrag has none to give.
nb::object nothing_found() {
    vx::Outcome answer = vx::attempt(
        [] { return vx::get(vx::import_from("lightrag.prompt", "PROMPTS"), nb::str("fail_response"), nb::none()); });
    return vx::recover(answer, [](nb::handle) { return nb::none(); });
}

// Whether a context that will be parsed holds text but none of the sections
// either layout heads, and is not lightrag's own answer for "nothing found":
// what would come back empty with nothing said.
bool unreadable(nb::handle result) {
    if (!PyUnicode_Check(result.ptr()) || !vx::has_non_space(result)) return false;
    nb::object sections = globals["LightRAGRetrievalSection"];
    for (vx::Name header : kStatedHeader)
        if (vx::find(result, vx::getattr(sections, header), 0, PyUnicode_GET_LENGTH(result.ptr())) >= 0) return false;
    if (line_layout(result)) return false;
    return !vx::compare(result, nothing_found(), Py_EQ);
}

nb::object postprocess(vx::Args& a) {
    nb::handle self = a["self"], result = a["result"];
    nb::object chunks = vx::Call().arg(result).method(self, "_convert_to_chunks");
    nb::object nodes = vx::Call().arg(result).method(self, "_convert_to_nodes");
    nb::object edges = vx::Call().arg(result).method(self, "_convert_to_edges");
    return vx::Call().kw("chunks", chunks).kw("nodes", nodes).kw("edges", edges)(globals["LightRAGRetrievalResult"]);
}

// The result models: plain pydantic models, types resolved in the module's globals.
struct Described {
    const char* name;
    const char* doc;
};

void define_models(nb::module_& m) {
    auto record = [&](const char* name, const char* doc, const char* id_doc, Described first, Described second) {
        vx::ModelBody body(m, name, doc);
        body.fields({
            vx::field("id", "int").description(id_doc),
            vx::field(first.name, "str | None", "").description(first.doc),
            vx::field(second.name, "str | None", "").description(second.doc),
            vx::field("description", "str | None", "").description("What the context says of it; \"\" when absent."),
            vx::field("created_at", "str | None", "")
                .description("When it was recorded, as the context writes it; \"\" when absent."),
            vx::field("file_path", "str | None", "")
                .description("The source file(s) it was extracted from; \"\" when absent."),
        });
        vx::define_model(m, body);
    };
    record("LightRAGNode", "An entity of the knowledge graph.",
           "The entity's id in the context; without one, its 1-based position in the section, or 0 where the "
           "section is under a \"-----Entities(KG)-----\" header.",
           {"entity", "The entity's name; \"\" when absent."}, {"type", "The entity's type; \"\" when absent."});
    record("LightRAGEdge", "A relationship between two entities of the knowledge graph.",
           "The relationship's id in the context; without one, its 1-based position in the section, or 0 where the "
           "section is under a \"-----Relationships(KG)-----\" header.",
           {"entity_source",
            "The name of the entity the relationship starts from (the context's \"entity1\"); \"\" when absent."},
           {"entity_target",
            "The name of the entity the relationship leads to (the context's \"entity2\"); \"\" when absent."});
    vx::ModelBody result(m, "LightRAGRetrievalResult",
                         "The chunks, entities and relationships of one LightRAG context.");
    result.fields({
        vx::field("chunks", "list[Chunk]").description("The document chunks, in the context's order."),
        vx::field("nodes", "list[LightRAGNode]").description("The entities, in the context's order."),
        vx::field("edges", "list[LightRAGEdge]").description("The relationships, in the context's order."),
    });
    vx::define_model(m, result);
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.graph_retriever.light_rag_retriever") {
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
    body.annotate("data_store", "BaseLightRAGDataStore");
    body.def("__init__",
             {"self",
              vx::arg("data_store")
                  .ann("BaseLightRAGDataStore")
                  .doc("The LightRAG data store asked through its `query`. Held by reference, not checked."),
              vx::returns("None")},
             init, "Query `data_store`; the lightrag package (the \"kg\" extra) is checked first.")
        .def(
            "retrieve",
            {"self", query_param(),
             retrieval_params_param(
                 "Fields of lightrag's QueryParam (mode, top_k, ...), passed on as keywords from a copy: the "
                 "caller's dictionary is never changed. An \"only_need_context\" key stands in for the argument "
                 "when that is None and is never passed on. A non-empty \"filters\" raises RetrievalValueError, the "
                 "store cannot apply it; an empty one is dropped. A key QueryParam does not take raises its own "
                 "error. Defaults to None: QueryParam's defaults."),
             event_emitter_param(),
             vx::arg("return_type", vx::getattr(m.attr("ReturnType"), "CHUNKS"))
                 .ann("ReturnType")
                 .doc(
                     "The shape of a context: ReturnType.CHUNKS, its document chunks; STRINGS, their texts; DICT, a "
                     "dictionary of its chunks, nodes and edges. Any other value, STRING included, returns the context "
                     "text as the store gave it. Not used when the store answers rather than giving its context. "
                     "Defaults to ReturnType.CHUNKS."),
             vx::arg("only_need_context", nb::none())
                 .ann("bool | None")
                 .doc("True asks the store for its context only, parsed as `return_type` says; a false value (False, "
                      "None or 0 under the key) returns the store's answer unchanged. Defaults to None: the "
                      "\"only_need_context\" key of retrieval_params, else True."),
             vx::returns("str | list[str] | list[Chunk] | dict[str, Any]")
                 .doc("The parsed context in the chosen shape, or the store's own result. A section that cannot be "
                      "parsed comes back empty, with one warning; so does a context text that holds none of the "
                      "known sections and is not lightrag's own \"nothing found\" answer.")},
            retrieve,
            "Query the store; with only the context asked for, return its document chunks, their texts, or a "
            "dictionary of chunks, nodes and edges.")
        .def("_convert_to_chunks", {"self", vx::arg("result").ann("str"), vx::returns("list[Chunk]")},
             convert<Section::Chunks>, "The document chunks of a context.")
        .def("_convert_to_nodes", {"self", vx::arg("result").ann("str"), vx::returns("list[LightRAGNode]")},
             convert<Section::Nodes>, "The entities of a context.")
        .def("_convert_to_edges", {"self", vx::arg("result").ann("str"), vx::returns("list[LightRAGEdge]")},
             convert<Section::Edges>, "The relationships of a context.")
        .def("_postprocess_result", {"self", vx::arg("result").ann("str"), vx::returns("LightRAGRetrievalResult")},
             postprocess, "The chunks, entities and relationships of a context.");
    vx::define_class(m, body, nb::make_tuple(m.attr("BaseGraphRAGRetriever")));
}
