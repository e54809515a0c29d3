// The similarity reranker under its older name and construction interface
// (kept for compatibility; every construction logs a deprecation notice).
#include <cmath>

#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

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

constexpr char kDeprecated[] =
    "SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be removed in v0.8.";

nb::object init(vx::Args& a) {
    nb::handle self = a["self"], func = a["similarity_func"];
    if (!PyCallable_Check(func.ptr()))
        vx::raise(vx::Coded::Value, "similarity_func must be a callable. Pass a callable and retry.");
    vx::Call().kw("em_invoker", a["embeddings"]).kw("similarity_func", func).super_method(cls, self, "__init__");
    vx::log(vx::getattr(self, "_logger"), vx::Level::Warning, nb::str(kDeprecated));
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

VX_MODULE("vexo_retrieval.reranker.similarity_based_reranker", false) {
    m.attr("__doc__") = "Deprecated: the similarity reranker under its older name; use SimilarityReranker.";
    vx::reexport(m, "typing", {"Any", "Callable", "Self"});
    vx::reexport(m, "vexo_inference", {"build_em_invoker"});
    vx::reexport(m, "vexo_inference.em_invoker.em_invoker", {"BaseEMInvoker"});
    vx::reexport(m, "vexo_inference.schema", {"ModelId", "Vector"});
    vx::reexport(m, "scipy.spatial.distance", {"cosine"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    vx::reexport(m, "vexo_retrieval.reranker.similarity_reranker", {"SimilarityReranker"});
    globals.bind(m);

    nb::object similarity =
        vx::make_function({"cosine_similarity", {}, "vexo_retrieval.reranker.similarity_based_reranker",
                           "1 - the cosine distance of two vectors (0.0 when either has no direction).",
                           {vx::arg("x").ann("Vector"), vx::arg("y").ann("Vector"), vx::returns("float")}},
                          default_similarity);

    vx::ClassBody body(m, "SimilarityBasedReranker",
                       "Deprecated: use SimilarityReranker. Reranks by the similarity of chunk and query embeddings, "
                       "scored per chunk (1 - cosine distance by default).");
    body.def("__init__",
             {"self", vx::arg("embeddings").ann("BaseEMInvoker"),
              vx::arg("similarity_func", similarity).ann("Callable[[Vector, Vector], float]"), vx::returns("None")},
             init);
    body.def(
        "from_config",
        {"cls", vx::arg("model_id").ann("str | ModelId"),
         vx::arg("credentials", nb::none()).ann("str | dict[str, Any] | None"),
         vx::arg("config", nb::none()).ann("dict[str, Any] | None"), vx::kwargs("kwargs").ann("Any"),
         vx::returns("Self")},
        from_config, "Build the reranker with an embedding invoker made for `model_id`.");
    body.decorate("from_config", vx::builtin("classmethod"));
    // For editors and type checkers, as warnings.deprecated marks a class; the
    // warning at run time stays the logged one of each construction.
    body.attr("__deprecated__", nb::str(kDeprecated));
    cls = vx::define_class(m, body, nb::make_tuple(globals["SimilarityReranker"]));
}
