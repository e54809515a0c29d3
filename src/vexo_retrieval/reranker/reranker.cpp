// The reranker base: the input contract every reranker shares, then the hook
// that each concrete reranker implements.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"
#include "vexo_retrieval/reranker/texts.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Globals globals;

bool has_invalid_element(nb::handle chunks, nb::handle chunk_cls) {
    bool invalid = false;
    // Walks by index, so the first element that is not a chunk ends the walk.
    PyObject* list = chunks.ptr();
    for (Py_ssize_t i = 0; !invalid && i < PyList_GET_SIZE(list); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(list, i));
        invalid = !vx::isinstance(item, chunk_cls);
    }
    return invalid;
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    // A non-list is refused without being iterated.
    if (!PyList_Check(chunks.ptr()) || vx::truthy(vx::Call().arg(chunks).method(self, "_contains_invalid_element")))
        vx::raise(vx::Coded::Value, vx::message(texts::kChunksNotAList));
    if (vx::truthy(vx::getattr(self, "_require_query"))) {
        bool usable = PyUnicode_Check(query.ptr()) && !vx::strips_to_nothing(query);
        if (!usable) vx::raise(vx::Coded::Value, vx::message(texts::kQueryNotText));
    }
    co_return co_await vx::Call().arg(chunks).arg(query).method(self, "_rerank");
}

vx::Coro abstract_rerank(vx::Args) {
    vx::raise(vx::Coded::NotImplemented);
    co_return nb::none();
}

nb::object validate_input(vx::Args&) { return nb::none(); }

nb::object contains_invalid_element(vx::Args& a) {
    nb::handle chunks = a["chunks"];
    nb::object chunk_cls = globals["Chunk"];
    if (PyList_Check(chunks.ptr())) return nb::bool_(has_invalid_element(chunks, chunk_cls));
    // Any other iterable: taken up to its first non-chunk, no further.
    return nb::bool_(vx::any_of(chunks, [&](nb::handle item) { return !vx::isinstance(item, chunk_cls); }));
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.reranker") {
    m.attr("__doc__") = "The base class of the rerankers.";
    vx::reexport(m, "abc", {"ABC", "abstractmethod"});
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_core.schema", {"Chunk", "Component", "main"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalNotImplementedError", "RetrievalValueError"});
    globals.bind(m);

    vx::ClassBody body(m, "BaseReranker", "Abstract base of the rerankers: checks the input, then awaits `_rerank`.");
    body.annotate("_require_query", "bool").attr("_require_query", nb::bool_(true));
    body.def(
            "rerank",
            {"self",
             vx::arg("chunks")
                 .ann("list[Chunk]")
                 .doc("The chunks to order: a list (a subclass of list too) of Chunk. Anything else, or a list holding "
                      "anything but chunks, raises RetrievalValueError. The list itself is handed to the reranker, "
                      "neither copied nor filtered; an empty list is the reranker's to answer."),
             vx::arg("query", nb::none())
                 .ann("str | None")
                 .doc("The text the chunks are ranked against, handed on as passed (not stripped). Defaults to None. "
                      "Unless the reranker sets `_require_query` to false, None, anything but a str, or a blank string "
                      "raises RetrievalValueError (after the chunk check, which comes first)."),
             vx::returns("list[Chunk]").doc("What the reranker's `_rerank` returns, unchanged.")},
            rerank,
            "Rerank the chunks by their relevance to the query.\n\n"
            "This base catches nothing: each reranker's class docstring says what it returns, whether it needs a "
            "query, and what a failure gives (raised, or with fallback_to_original the input chunks).")
        .decorate("rerank", globals["main"])
        .def("_rerank", hook_params("The chunks in their new order."), abstract_rerank,
             "Rerank the chunks; implemented by every concrete reranker.")
        .decorate("_rerank", globals["abstractmethod"]);
    body.def("_validate_input",
             {"self", vx::arg("kwargs").ann("dict[str, Any]").doc("Anything; it is not read."), vx::returns("None")},
             validate_input, "An extension point: does nothing.")
        .def("_contains_invalid_element",
             {"self",
              vx::arg("chunks").ann("list[Any]").doc("The elements tested, in order, up to the first non-chunk."),
              vx::returns("bool")},
             contains_invalid_element, "Whether any element is not a chunk (an instance of a Chunk subclass is one).");
    vx::define_class(m, body, nb::make_tuple(globals["Component"], globals["ABC"]));
}
