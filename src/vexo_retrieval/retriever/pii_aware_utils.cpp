// The PII-aware retriever's checks of its fusion settings and its entity filter.
#include <cmath>

#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

vx::Globals globals;
vx::Kept builtin_sum;  // the interpreter's sum, compensated for floats
vx::Kept infinity;

// NaN (not even equal to itself) or infinite, by the host's own comparisons,
// so every kind of number is judged as it compares.
bool non_finite(nb::handle w) {
    if (PyFloat_CheckExact(w.ptr())) return !std::isfinite(PyFloat_AS_DOUBLE(w.ptr()));
    if (PyLong_Check(w.ptr())) return false;
    return vx::compare(w, w, Py_NE) || vx::compare(w, infinity, Py_EQ);
}

nb::object validate_weights(vx::Args& a) {
    nb::handle weights = a["weights"], logger = a["logger"];
    if (vx::compare(nb::int_(vx::len(weights)), globals["WEIGHTS_LEN"], Py_NE))
        vx::raise(vx::Coded::Value,
                  "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 weights and "
                  "retry.");
    nb::object zero = nb::int_(0);
    vx::for_each(weights, [&](nb::handle w) {
        // A weight that cannot be compared with 0 raises the host's TypeError here.
        if (vx::compare(w, zero, Py_LE))
            vx::raise(vx::Coded::Value, "All `weights` must be positive numbers. Replace non-positive weights and retry.");
    });
    // NaN passes the test above and infinity would turn the normalised weights into 0 and NaN.
    vx::for_each(weights, [&](nb::handle w) {
        if (non_finite(w))
            vx::raise(vx::Coded::Value, "All `weights` must be finite numbers. Replace NaN or infinite weights and retry.");
    });
    nb::object total = vx::call1(builtin_sum, weights);
    nb::object tol = nb::float_(1e-09);
    nb::object close = vx::Call().arg(total).arg(nb::float_(1.0)).kw("rel_tol", tol).kw("abs_tol", tol)(
        vx::getattr(globals["math"], "isclose"));
    if (vx::truthy(close)) return vx::to_list(weights);
    if (vx::truthy(logger))
        vx::Call()
            .arg(vx::message({"Weights sum to ", vx::format(total, ".6f"), " (not 1.0); normalizing to sum to 1.0."}))
            .method(logger, "warning");
    // Finite weights whose sum overflows: scaled by the largest first, so the
    // sum stays finite (else every weight would come back as 0).
    nb::list parts = vx::to_list(weights);
    if (PyFloat_Check(total.ptr()) && std::isinf(PyFloat_AS_DOUBLE(total.ptr()))) {
        nb::object largest = vx::call1(vx::builtin("max"), parts);
        nb::list shrunk;
        for (nb::handle w : parts) shrunk.append(vx::true_divide(w, largest));
        parts = std::move(shrunk);
        total = vx::call1(builtin_sum, parts);
    }
    nb::list scaled;
    for (nb::handle w : parts) scaled.append(vx::true_divide(w, total));
    return scaled;
}

// A bool is an int to the host: True passes as 1, False is refused as 0.
void require_positive_int(nb::handle value, const char* message) {
    if (!PyLong_Check(value.ptr()) || vx::compare(value, nb::int_(0), Py_LE)) vx::raise(vx::Coded::Value, message);
}

nb::object validate_retrieval_params(vx::Args& a) {
    nb::handle rank_constant = a["rank_constant"], min_candidate = a["min_candidate"];
    require_positive_int(rank_constant,
                         "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry.");
    require_positive_int(min_candidate,
                         "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry.");
    return nb::make_tuple(rank_constant, min_candidate);
}

nb::object create_entity_filter(vx::Args& a) {
    return vx::Call().arg(a["metadata_entities_field"]).arg(a["pii_entities"]).method(globals["F"], "any_");
}

}  // namespace

VX_MODULE("vexo_retrieval.retriever.pii_aware_utils", false) {
    m.attr("__doc__") = "Checks of the PII-aware retriever's fusion settings, and its entity filter.";
    m.attr("math") = vx::import("math");
    vx::reexport(m, "typing", {"Any"});
    m.attr("F") = vx::import_from("vexo_datastore.core.filters", "filter");
    vx::reexport(m, "vexo_datastore.core.filters.schema", {"FilterClause"});
    vx::reexport(m, "vexo_retrieval.exceptions", {"RetrievalValueError"});
    builtin_sum = vx::import_from("builtins", "sum");
    infinity = nb::float_(HUGE_VAL);
    globals.bind(m);

    nb::str entities_field("metadata.entities");
    m.attr("METADATA_ENTITIES_FIELD") = entities_field;
    m.attr("WEIGHTS_LEN") = nb::int_(2);
    nb::list default_weights;
    default_weights.append(nb::float_(0.2));
    default_weights.append(nb::float_(0.8));
    m.attr("DEFAULT_WEIGHTS") = default_weights;
    m.attr("DEFAULT_TOP_K") = nb::int_(10);

    vx::def(m, "validate_weights",
            {vx::arg("weights").ann("list[float]"), vx::arg("logger", nb::none()).ann("Any"), vx::returns("list[float]")},
            validate_weights,
            "Two positive, finite weights [filtered, semantic], as a new list; normalised to sum to 1 (with a warning "
            "through `logger`, when given) unless they already do.");
    vx::def(m, "validate_retrieval_params",
            {vx::arg("rank_constant").ann("int"), vx::arg("min_candidate").ann("int"), vx::returns("tuple[int, int]")},
            validate_retrieval_params, "Both values, unchanged, once each is found to be a positive integer.");
    vx::def(m, "create_entity_filter",
            {vx::arg("pii_entities").ann("list[str]"),
             vx::arg("metadata_entities_field", entities_field).ann("str"), vx::returns("FilterClause")},
            create_entity_filter,
            "The filter that holds for chunks whose entity list, at `metadata_entities_field`, holds any of the "
            "entities.");
}
