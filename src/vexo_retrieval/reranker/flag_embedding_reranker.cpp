// Reranking by a local cross-encoder model of the optional FlagEmbedding
// package, loaded once at construction; scoring runs synchronously.
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Globals globals;

nb::object init(vx::Args& a) {
    vx::Call()
        .arg(nb::str("FlagEmbedding"))
        .kw("extras", nb::str("flag_embedding"))(globals["check_optional_packages"]);
    nb::object flag_reranker = vx::import_from("FlagEmbedding", "FlagReranker");
    vx::setattr(a["self"], "reranker", vx::Call().arg(a["model_path"]).kw("use_fp16", a["use_fp16"])(flag_reranker));
    return nb::none();
}

vx::Coro rerank(vx::Args a) {
    nb::handle self = a["self"], chunks = a["chunks"], query = a["query"];
    if (vx::len(chunks) <= 1) co_return nb::borrow(chunks);
    nb::list pairs = vx::new_list();
    vx::for_each(chunks, [&](nb::handle chunk) { pairs.append(nb::make_tuple(query, vx::getattr(chunk, "content"))); });
    nb::object scores = vx::Call().arg(pairs).method(vx::getattr(self, "reranker"), "compute_score");
    std::vector<nb::object> listed = vx::to_vector(scores);
    co_return by_score_desc(vx::to_vector(chunks), listed);
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.flag_embedding_reranker") {
    m.attr("__doc__") = "Reranking by a local FlagEmbedding cross-encoder model.";
    vx::reexport(m, "vexo_core.schema", {"Chunk"});
    vx::reexport(m, "vexo_core.utils.imports", {"check_optional_packages"});
    vx::reexport(m, "vexo_retrieval.reranker.reranker", {"BaseReranker"});
    globals.bind(m);

    vx::ClassBody body(m, "FlagEmbeddingReranker",
                       "Reranks chunks by the scores of a local FlagEmbedding reranker model, highest first.\n\n"
                       "The caller's chunks come back reordered, no score written into them. The scoring is "
                       "synchronous: `rerank` blocks the event loop while the model runs. Nothing is caught: the "
                       "model's errors reach the caller.");
    body.def(
            "__init__",
            {"self",
             vx::arg("model_path")
                 .ann("str")
                 .doc("Where the reranker model lies, handed unchanged to FlagEmbedding's FlagReranker, which loads it "
                      "now; its errors are raised as they are."),
             vx::arg("use_fp16", true)
                 .ann("bool")
                 .doc("Whether the model runs with its weights reduced to 16-bit floats. Defaults to True."),
             vx::returns("None")},
            init, "Load the model; needs the optional FlagEmbedding package.")
        .def("_rerank",
             hook_params("A new list of the caller's chunks, highest score first, equal scores in input order, NaN "
                         "scores last; no score is written into them. The input list itself for at most one chunk."),
             rerank, "Score every (query, content) pair with the model and order the chunks by score.");
    vx::define_class(m, body, nb::make_tuple(globals["BaseReranker"]));
}
