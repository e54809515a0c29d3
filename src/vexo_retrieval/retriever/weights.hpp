// Fusion weights meant to sum to 1, as the ensemble and the PII-aware
// retriever take them: the tests of their signs, of their finiteness and of
// their sum, and the scaling, one way for both.
#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/texts.hpp"

namespace vexo_retrieval::retriever {

// RetrievalValueError(message) unless every weight is above 0. A weight that
// cannot be compared with 0 raises the host's TypeError here.
inline void require_positive(nanobind::handle weights, vx::Template<0> message) {
    nanobind::object zero = nanobind::int_(0);
    vx::for_each(weights, [&](nanobind::handle w) {
        if (vx::compare(w, zero, Py_LE)) vx::raise(vx::Coded::Value, vx::message(message));
    });
}

// The weights read as the host's floats, float(w) once each, in order, so that
// whatever their type (a NumPy scalar, a Decimal, a Fraction, a bool) they are
// summed and scaled as floats: NumPy adds its own scalars in their own width
// (two float32 weights of 3e38 sum to inf) and a float16 with a float in
// float16. First require_positive(weights, not_positive), every sign before
// any reading; then RetrievalValueError(kWeightNotFinite) for a weight that
// reads as NaN or infinite (NaN passes the test of signs, and either would
// make the scaled weights NaN or 0), and RetrievalValueError(not_positive) for
// one that reads as 0 (a positive value below the smallest float), which would
// weigh nothing. A weight that float() refuses raises the host's error here.
inline std::vector<nanobind::object> positive_finite_floats(nanobind::handle weights, vx::Template<0> not_positive) {
    require_positive(weights, not_positive);
    nanobind::handle to_float = vx::builtin("float");
    std::vector<nanobind::object> floats;
    vx::for_each(weights, [&](nanobind::handle w) {
        nanobind::object f = vx::call1(to_float, w);
        // float() gives a float; a float() rebound before the library took it might not.
        double d = PyFloat_Check(f.ptr()) ? PyFloat_AS_DOUBLE(f.ptr()) : NAN;
        if (!std::isfinite(d)) vx::raise(vx::Coded::Value, vx::message(texts::kWeightNotFinite));
        if (!(d > 0)) vx::raise(vx::Coded::Value, vx::message(not_positive));
        floats.push_back(std::move(f));
    });
    return floats;
}

// Nothing when the sum of `floats` (positive_finite_floats' reading of the
// weights; the interpreter's sum, compensated) is 1 within 1e-9, relative and
// absolute (math.isclose); else `warn(message)` with that sum, then a new list
// of the floats each divided by it. Weights whose sum overflows are divided by
// the largest first, so the sum stays finite (else every weight would come
// back as 0).
template <class Warn>
std::optional<nanobind::list> scaled_to_sum_one(std::vector<nanobind::object> floats, Warn&& warn) {
    namespace nb = nanobind;
    nb::object total = vx::call1(vx::builtin("sum"), vx::to_list(floats));
    nb::object tol = nb::float_(1e-09);
    nb::object close = vx::Call()
                           .arg(total)
                           .arg(nb::float_(1.0))
                           .kw("rel_tol", tol)
                           .kw("abs_tol", tol)(vx::import_from("math", "isclose"));
    if (vx::truthy(close)) return std::nullopt;
    warn(vx::message(texts::kWeightsNormalized, vx::format(total, ".6f")));
    // No weights at all sum to the int 0.
    if (PyFloat_Check(total.ptr()) && std::isinf(PyFloat_AS_DOUBLE(total.ptr()))) {
        nb::object largest = vx::call1(vx::builtin("max"), vx::to_list(floats));
        for (nb::object& w : floats) w = vx::true_divide(w, largest);
        total = vx::call1(vx::builtin("sum"), vx::to_list(floats));
    }
    for (nb::object& w : floats) w = vx::true_divide(w, total);
    return vx::to_list(floats);
}

}  // namespace vexo_retrieval::retriever
