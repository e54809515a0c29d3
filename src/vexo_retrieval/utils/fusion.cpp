// Fusion strategies chosen by name, and the resolver that turns a name or a
// callable into a strategy.
#include "interop/interop.hpp"
#include "vexo_retrieval/utils/rank_fusion.hpp"

namespace vexo_retrieval::utils {

namespace {

constexpr int kDefaultRankConstant = 60;

vx::Globals globals;  // FUSION_REGISTRY is read at each resolution

nb::object rrf_fusion(vx::Args& a) {
    nb::handle lists = a[0];
    nb::dict kwargs = nb::borrow<nb::dict>(a[1]);
    int truth = PyObject_IsTrue(lists.ptr());
    if (truth < 0) vx::throw_error_already_set();
    if (!truth) return nb::list();

    nb::object weights = kwargs.contains("weights") ? nb::object(kwargs["weights"]) : nb::none();
    int has_weights = PyObject_IsTrue(weights.ptr());
    if (has_weights < 0) vx::throw_error_already_set();
    if (!has_weights) {
        Py_ssize_t n = PyObject_Size(lists.ptr());
        if (n < 0) vx::throw_error_already_set();
        nb::list equal;
        nb::float_ share(1.0 / static_cast<double>(n));
        for (Py_ssize_t i = 0; i < n; ++i) equal.append(share);
        weights = equal;
    }
    nb::object rank_constant =
        kwargs.contains("rank_constant") ? nb::object(kwargs["rank_constant"]) : nb::int_(kDefaultRankConstant);
    return weighted_reciprocal_rank(lists, weights, rank_constant, true);
}

nb::object concat_fusion(vx::Args& a) { return concat_unique(a[0]); }

nb::object passthrough_fusion(vx::Args& a) { return a[0]; }

nb::object resolve_fusion_fn(vx::Args& a) {
    nb::handle fn = a[0];
    if (PyUnicode_Check(fn.ptr())) {
        nb::object held = globals["FUSION_REGISTRY"];
        PyObject* registry = held.ptr();
        int found = PySequence_Contains(registry, fn.ptr());
        if (found < 0) vx::throw_error_already_set();
        if (found) {
            PyObject* f = PyObject_GetItem(registry, fn.ptr());
            if (!f) vx::throw_error_already_set();
            return nb::steal(f);
        }
        vx::raise(vx::coded(vx::Coded::Value),
                  vx::message({"Unknown fusion strategy '", fn, "'. Use a supported strategy name and retry."}));
    }
    if (PyCallable_Check(fn.ptr())) return nb::borrow(fn);
    vx::raise(vx::coded(vx::Coded::Type),
              "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry.");
}

}  // namespace

}  // namespace vexo_retrieval::utils

VX_MODULE("vexo_retrieval.utils.fusion", false) {
    using namespace vexo_retrieval::utils;
    m.attr("__doc__") = "Fusion strategies and their registry.";
    vx::reexport(m, "vexo_retrieval.utils.rank_fusion", {"FuseableT", "weighted_reciprocal_rank"});
    nb::object fuseable_t = m.attr("FuseableT");
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalTypeError", "RetrievalValueError"});

    m.attr("DEFAULT_RANK_CONSTANT") = kDefaultRankConstant;
    nb::object rrf = vx::def(m, "rrf_fusion", {"chunk_lists", vx::kwargs("kwargs")}, rrf_fusion,
                             "Weighted reciprocal rank fusion; equal weights unless `weights` is given.");
    nb::object concat = vx::def(m, "concat_fusion", {"chunk_lists", vx::kwargs("kwargs")}, concat_fusion,
                                "All items in list order, the first of each id kept.");
    nb::object passthrough = vx::def(m, "passthrough_fusion", {"chunk_lists", vx::kwargs("kwargs")},
                                     passthrough_fusion, "The ranked lists themselves, unfused.");

    nb::object list_t = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    nb::object flat = list_t[fuseable_t];
    nb::object nested = list_t[flat];
    PyObject* result_t = PyNumber_Or(flat.ptr(), nested.ptr());
    if (!result_t) vx::throw_error_already_set();
    nb::object callable = vx::import_from("typing", "Callable");
    m.attr("FusionCallable") = callable[nb::make_tuple(nb::ellipsis(), nb::steal(result_t))];

    nb::dict registry;
    registry["rrf"] = rrf;
    registry["concat"] = concat;
    registry["passthrough"] = passthrough;
    m.attr("FUSION_REGISTRY") = registry;

    vx::def(m, "resolve_fusion_fn", {"fn"}, resolve_fusion_fn,
            "The strategy registered under a name, or the given callable itself.");
    globals.bind(m);
}
