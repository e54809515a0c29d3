// The similarity reranker under its older name and construction interface
// (kept for compatibility; every construction logs a deprecation notice).
#include "interop/interop.hpp"
#include "vexo_retrieval/reranker/common.hpp"
#include "vexo_retrieval/reranker/texts.hpp"

namespace {

namespace nb = nanobind;
using namespace vexo_retrieval::reranker;

vx::Kept cls;  // SimilarityBasedReranker
vx::Globals globals;

// 1 - cosine distance: the cosine similarity. A vector without direction (all
// zeros) is similar to nothing: 0.0, where the distance itself would be NaN.
nb::object default_similarity(vx::Args& a) {
    nb::handle x = a["x"], y = a["y"];
    nb::handle any = vx::builtin("any");
    if (!vx::truthy(vx::call1(any, x)) || !vx::truthy(vx::call1(any, y))) return nb::float_(0.0);
    nb::object distance = vx::Call().arg(x).arg(y)(globals["cosine"]);
    return nb::int_(1) - distance;
}

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], func = a["similarity_func"];
    if (!PyCallable_Check(func.ptr())) vx::raise(vx::Coded::Value, vx::message(texts::kSimilarityFuncNotCallable));
    vx::Call().kw("em_invoker", a["embeddings"]).kw("similarity_func", func).super_method(cls, self, "__init__");
    vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, vx::message(texts::kSimilarityBasedDeprecated));
    return nb::none();
}

nb::object from_config(vx::Args& a) {
    nb::object invoker = vx::Call()
                             .kw("model_id", a["model_id"])
                             .kw("credentials", a["credentials"])
                             .kw("config", a["config"])(globals["build_em_invoker"]);
    return vx::Call().kw("embeddings", invoker).extra(a["kwargs"])(a["cls"]);
}

}  // namespace

VX_MODULE("vexo_retrieval.reranker.similarity_based_reranker") {
    m.attr("__doc__") = "Deprecated: the similarity reranker under its older name; use SimilarityReranker.";
    vx::reexport(m, "typing", {"Any", "Callable", "Self"});
    vx::reexport(m, "vexo_inference", {"build_em_invoker"});
    vx::reexport(m, "vexo_inference.em_invoker.em_invoker", {"BaseEMInvoker"});
    vx::reexport(m, "vexo_inference.schema", {"ModelId", "Vector"});
    vx::reexport(m, "scipy.spatial.distance", {"cosine"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.reranker.similarity_reranker", {"SimilarityReranker"});
    globals.bind(m);

    // A function of the module, under its own name: a reranker holding it
    // pickles, the function going by reference as a module-level def does.
    nb::object similarity =
        vx::def(m, "_cosine_similarity",
                {vx::arg("x").ann("Vector").doc("The query's vector."),
                 vx::arg("y").ann("Vector").doc("A chunk's vector, as long as `x`."), vx::returns("float")},
                default_similarity, "1 - the cosine distance of two vectors (0.0 when either has no direction).");

    vx::ClassBody body(m, "SimilarityBasedReranker",
                       "Deprecated: use SimilarityReranker. Reranks by the similarity of chunk and query embeddings, "
                       "scored per chunk (1 - cosine distance by default). Reranking is SimilarityReranker's: every "
                       "chunk of the caller's comes back, no score written into them, and nothing is caught.");
    body.def(
        "__init__",
        {"self",
         vx::arg("embeddings")
             .ann("BaseEMInvoker")
             .doc("The embedding invoker that embeds the query and the chunks' contents."),
         vx::arg("similarity_func", similarity)
             .ann("Callable[[Vector, Vector], float]")
             .doc("Scores one chunk: called with the query vector first and a chunk's vector, once per chunk; a "
                  "higher number ranks the chunk higher. Defaults to 1 - the cosine distance (0.0 for a vector of "
                  "zeros). Anything not callable, None included, raises RetrievalValueError before anything is set "
                  "up or logged."),
         vx::returns("None")},
        init, "Rerank with `embeddings`; every construction logs a deprecation warning.");
    body.def(
        "from_config",
        {"cls", model_id_param(), credentials_param(), config_param(),
         vx::kwargs("kwargs").ann("Any").doc(
             "Handed to the constructor: only `similarity_func` is taken; `embeddings` or any other keyword raises "
             "TypeError."),
         vx::returns("Self").doc("An instance of the class it is called on, built around the new invoker.")},
        from_config, "Build the reranker with an embedding invoker made for `model_id`.");
    body.decorate("from_config", vx::builtin("classmethod"));
    // For editors and type checkers, as warnings.deprecated marks a class; the
    // warning at run time stays the logged one of each construction.
    body.attr("__deprecated__", vx::message(texts::kSimilarityBasedDeprecated));
    cls = vx::define_class(m, body, nb::make_tuple(globals["SimilarityReranker"]));
}
