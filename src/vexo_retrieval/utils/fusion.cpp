// Fusion strategies chosen by name, and the resolver that turns a name or a
// callable into a strategy.
#include "interop/interop.hpp"
#include "vexo_retrieval/utils/rank_fusion.hpp"
#include "vexo_retrieval/utils/texts.hpp"

namespace vexo_retrieval::utils {

namespace {

constexpr int kDefaultRankConstant = 60;

vx::Globals globals;  // FUSION_REGISTRY is read at each resolution

nb::object rrf_fusion(vx::Args& a) {
    nb::handle lists = a["chunk_lists"];
    nb::dict kwargs = nb::borrow<nb::dict>(a["kwargs"]);
    if (!vx::truthy(lists)) return vx::new_list();

    nb::object weights = kwargs.get("weights", nb::none());
    if (!vx::truthy(weights)) {
        // [1 / n] * n: a count too large to hold fails at once, as the host's would.
        Py_ssize_t n = vx::len(lists);
        nb::list one = vx::new_list();
        one.append(nb::float_(1.0 / static_cast<double>(n)));
        weights = one * nb::int_(n);
    }
    nb::object rank_constant =
        kwargs.contains("rank_constant") ? nb::object(kwargs["rank_constant"]) : nb::int_(kDefaultRankConstant);
    return weighted_reciprocal_rank(lists, weights, rank_constant, Scores::Set);
}

nb::object concat_fusion(vx::Args& a) { return concat_unique(a["chunk_lists"]); }

nb::object passthrough_fusion(vx::Args& a) { return a["chunk_lists"]; }

nb::object resolve_fusion_fn(vx::Args& a) {
    nb::handle fn = a["fn"];
    if (PyUnicode_Check(fn.ptr())) {
        nb::object registry = globals["FUSION_REGISTRY"];
        if (vx::contains(registry, fn)) return vx::getitem(registry, fn);
        vx::raise(vx::Coded::Value, vx::message(texts::kUnknownStrategy, fn));
    }
    if (PyCallable_Check(fn.ptr())) return nb::borrow(fn);
    vx::raise(vx::Coded::Type, vx::message(texts::kNotAStrategy));
}

}  // namespace

}  // namespace vexo_retrieval::utils

namespace {

// The parameters every strategy shares: the ranked lists, then keywords.
vx::Param chunk_lists_param() {
    return vx::arg("chunk_lists")
        .ann("list[list[FuseableT]]")
        .doc("The ranked lists to fuse, best first in each; items are identified by their `id`.");
}

}  // namespace

VX_MODULE("vexo_retrieval.utils.fusion") {
    using namespace vexo_retrieval::utils;
    m.attr("__doc__") = "Fusion strategies and their registry.";
    vx::reexport(m, "collections.abc", {"Callable"});
    vx::reexport(m, "typing", {"Any"});
    vx::reexport(m, "vexo_retrieval.utils.rank_fusion", {"FuseableT", "weighted_reciprocal_rank"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError", "RetrievalValueError"});
    globals.bind(m);

    m.attr("DEFAULT_RANK_CONSTANT") = kDefaultRankConstant;
    nb::object rrf =
        vx::def(m, "rrf_fusion",
                {chunk_lists_param(),
                 vx::kwargs("kwargs").ann("Any").doc(
                     "`weights`: one weight per list; absent, None or empty gives each list 1/n. `rank_constant`: "
                     "added to each 1-based position before its reciprocal is taken, used whenever given (0 and None "
                     "included, so None raises TypeError once a list holds an item); absent, DEFAULT_RANK_CONSTANT "
                     "(60). Other keywords are ignored."),
                 vx::returns("list[FuseableT]")
                     .doc("A new list of the caller's own items, each id once, highest fused score first; each item's "
                          "`score` is set to its fused score.")},
                rrf_fusion,
                "Weighted reciprocal rank fusion; equal weights unless `weights` is given.\n\n"
                "An empty `chunk_lists` gives an empty list. Weights of the wrong count raise RetrievalValueError.");
    nb::object concat =
        vx::def(m, "concat_fusion",
                {chunk_lists_param(), vx::kwargs("kwargs").ann("Any").doc("Accepted and ignored."),
                 vx::returns("list[FuseableT]")
                     .doc("A new list: every item in list order, the first item of each id kept; scores untouched.")},
                concat_fusion, "All items in list order, the first of each id kept.");
    nb::object passthrough =
        vx::def(m, "passthrough_fusion",
                {chunk_lists_param(), vx::kwargs("kwargs").ann("Any").doc("Accepted and ignored."),
                 vx::returns("list[list[FuseableT]]").doc("`chunk_lists` itself, the same object, unchanged.")},
                passthrough_fusion, "The ranked lists themselves, unfused.");

    nb::object flat = vx::list_of(m.attr("FuseableT"));
    nb::object result = flat | vx::list_of(flat);
    // Generic in FuseableT: FusionCallable[Chunk] is a strategy over chunks.
    m.attr("FusionCallable") = vx::getitem(m.attr("Callable"), nb::make_tuple(nb::ellipsis(), result));

    nb::dict registry = vx::new_dict();
    registry["rrf"] = rrf;
    registry["concat"] = concat;
    registry["passthrough"] = passthrough;
    m.attr("FUSION_REGISTRY") = registry;
    vx::annotate(m, "FUSION_REGISTRY", "dict[str, FusionCallable[Any]]");

    nb::object resolve =
        vx::def(m, "resolve_fusion_fn",
                {vx::arg("fn")
                     .ann("str | FusionCallable[FuseableT]")
                     .doc("A strategy name, a key of FUSION_REGISTRY matched exactly (\"rrf\", \"concat\", "
                          "\"passthrough\" or one the host registered), or a callable taking the ranked lists and "
                          "keywords, returned as it is without a check of its parameters."),
                 vx::returns("FusionCallable[FuseableT]").doc("The registered strategy, or `fn` itself.")},
                resolve_fusion_fn,
                "The strategy registered under a name, or the given callable itself.\n\n"
                "An unknown name raises RetrievalValueError; anything neither a string nor callable raises "
                "RetrievalTypeError.");
    // A name gives a strategy over any fuseable item; a callable keeps its own type.
    vx::declare_overloads(resolve,
                          {{vx::arg("fn").ann("str"), vx::returns("FusionCallable[Any]")},
                           {vx::arg("fn").ann("FusionCallable[FuseableT]"), vx::returns("FusionCallable[FuseableT]")}});
}
