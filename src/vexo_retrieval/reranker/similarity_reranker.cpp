// Reranking by embedding similarity: the query's embedding (kept for the next
// call with the same text) against the chunks' embeddings, one batch request.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"
#include "vexo_retrieval/reranker/texts.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Globals globals;

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], func = a["similarity_func"];
    // Two bases, and the embedding component's initialiser does not hand on:
    // both run explicitly, by name.
    vx::Call().arg(self).arg(a["em_invoker"])(vx::getattr(globals["EMComponent"], "__init__"));
    // The second of the two bases.
    vx::Call().arg(self)(vx::getattr(globals["BaseReranker"], "__init__"));
    if (!func.is_none() && !PyCallable_Check(func.ptr()))
        vx::raise(vx::Coded::Value, vx::message(texts::kSimilarityFuncNotCallable));
    vx::setattr(self, "similarity_func", func);
    vx::setattr(self, "_query", nb::none());
    vx::setattr(self, "_query_embedding", nb::none());
    vx::setattr(self, "_query_lock", vx::Call()(vx::getattr(globals["asyncio"], "Lock")));
    return nb::none();
}

// The chunks' contents, in order, each of which must be text.
nb::list text_contents(nb::handle chunks) {
    nb::list out = vx::new_list();
    vx::for_each(chunks, [&](nb::handle chunk) {
        nb::object content = vx::getattr(chunk, "content");
        if (!PyUnicode_Check(content.ptr())) vx::raise(vx::Coded::Value, vx::message(texts::kContentNotText));
        out.append(content);
    });
    return out;
}

// Whether the cached key holds exactly this query's text. The texts are
// compared themselves: a str subclass's own equality (one blind to case, say)
// must not hand a query the embedding of another text.
bool same_text(nb::handle query, nb::handle cached) {
    return PyUnicode_Check(cached.ptr()) && PyUnicode_Compare(query.ptr(), cached.ptr()) == 0;
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    if (!PyUnicode_Check(query.ptr()) || vx::strips_to_nothing(query))
        vx::raise(vx::Coded::Value, vx::message(texts::kQueryNotText));
    if (vx::len(chunks) == 0) co_return vx::new_list();
    vx::Local documents = text_contents(chunks);

    // The lock covers the cache check and the query's embedding only.
    vx::Local query_vector;
    // Made anew when bound to another loop: a host may run each call under its own.
    vx::Local lock = vx::loop_lock(self, "_query_lock");
    co_await vx::async_with(lock, [&](nb::object) -> vx::Coro {
        if (!same_text(query, vx::getattr(self, "_query"))) {
            query_vector = co_await vx::Call().arg(query).method(self, "_invoke_em");
            // A missing vector is not kept: the next call asks again.
            if (!query_vector.is_none()) {
                vx::setattr(self, "_query_embedding", query_vector);
                vx::setattr(self, "_query", query);
            }
        } else {
            query_vector = vx::getattr(self, "_query_embedding");
            if (query_vector.is_none()) vx::raise(vx::Coded::Runtime, vx::message(texts::kCacheInconsistent));
        }
        co_return nb::none();
    });

    nb::object vectors = co_await vx::Call().arg(documents).method(self, "_invoke_em");
    std::vector<nb::object> scores;
    if (vx::getattr(self, "similarity_func").is_none()) {
        scores = vx::to_vector(vx::Call().arg(query_vector).arg(vectors).method(self, "_calculate_similarities"));
    } else {
        vx::for_each(vectors, [&](nb::handle vector) {
            scores.push_back(vx::Call().arg(query_vector).arg(vector)(vx::getattr(self, "similarity_func")));
        });
    }
    co_return by_score_desc(vx::to_vector(chunks), scores);
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.similarity_reranker") {
    m.attr("__doc__") = "Reranking by the similarity of chunk and query embeddings.";
    m.attr("asyncio") = vx::import("asyncio");
    vx::reexport(m, "typing", {"Callable"});
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_inference.component", {"EMComponent"});
    vx::reexport(m, "vexo_inference.em_invoker.em_invoker", {"BaseEMInvoker"});
    vx::reexport(m, "vexo_inference.schema", {"EMContent", "Vector"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalRuntimeError", "RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.reranker.reranker", {"BaseReranker"});
    globals.bind(m);

    vx::ClassBody body(m, "SimilarityReranker",
                       "Reranks chunks by the similarity of their embeddings to the query's, highest first. The "
                       "query's embedding is kept for the next call with the same text.\n\n"
                       "The result holds every chunk of the caller's, no score written into them. Nothing is caught: "
                       "the embedding invoker's and the similarity function's errors reach the caller.");
    body.annotate("similarity_func", "Callable[[Vector, Vector], float] | None")
        .def("__init__",
             {"self",
              vx::arg("em_invoker")
                  .ann("BaseEMInvoker")
                  .doc("The embedding invoker that embeds the query and the chunks' contents; held by the embedding "
                       "component."),
              vx::arg("similarity_func", nb::none())
                  .ann("Callable[[Vector, Vector], float] | None")
                  .doc("Scores one chunk: called with the query vector first and a chunk's vector, once per chunk; a "
                       "higher number ranks the chunk higher. Defaults to None: the embedding component's batch cosine "
                       "similarity, one call for all chunks. Anything else that is not callable raises "
                       "RetrievalValueError."),
              vx::returns("None")},
             init, "Rerank with `em_invoker`'s embeddings; the query's cache starts empty.")
        .def("_rerank",
             hook_params("A new list of the caller's chunks, all of them, highest score first, equal scores in input "
                         "order, NaN scores last; no score is written into them."),
             rerank, "Order the chunks by embedding similarity to the query.");
    vx::define_class(m, body, nb::make_tuple(globals["EMComponent"], globals["BaseReranker"]));
}
