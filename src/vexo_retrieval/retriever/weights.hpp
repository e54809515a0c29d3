// Fusion weights meant to sum to 1, as the ensemble and the PII-aware
// retriever take them: the tests of their signs and of their sum, the scaling,
// and the test of their positive int settings, one way for both.
#pragma once

#include <cmath>
#include <optional>
#include <vector>

#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/texts.hpp"

namespace vexo_retrieval::retriever {

// RetrievalValueError(message) unless every weight is above 0. A weight that
// cannot be compared with 0 raises the host's TypeError here.
inline void require_positive(nanobind::handle weights, const char* message) {
    nanobind::object zero = nanobind::int_(0);
    vx::for_each(weights, [&](nanobind::handle w) {
        if (vx::compare(w, zero, Py_LE)) vx::raise(vx::Coded::Value, message);
    });
}

// RetrievalValueError(message) unless `value` is an int above 0. A bool is an
// int to the host: True passes as 1, False is refused as 0.
inline void require_positive_int(nanobind::handle value, const char* message) {
    if (!PyLong_Check(value.ptr()) || vx::compare(value, nanobind::int_(0), Py_LE))
        vx::raise(vx::Coded::Value, message);
}

// Nothing when the weights' sum (the interpreter's, compensated for floats) is
// 1 within 1e-9, relative and absolute (math.isclose); else `warn(message)`
// with that sum, then a new list of the weights each divided by it. Finite
// weights whose sum overflows are divided by the largest first, so the sum
// stays finite (else every weight would come back as 0).
template <class Warn>
std::optional<nanobind::list> scaled_to_sum_one(nanobind::handle weights, Warn&& warn) {
    namespace nb = nanobind;
    nb::object total = vx::call1(vx::builtin("sum"), weights);
    nb::object tol = nb::float_(1e-09);
    nb::object close = vx::Call()
                           .arg(total)
                           .arg(nb::float_(1.0))
                           .kw("rel_tol", tol)
                           .kw("abs_tol", tol)(vx::import_from("math", "isclose"));
    if (vx::truthy(close)) return std::nullopt;
    warn(vx::message(texts::kWeightsNormalized, vx::format(total, ".6f")));
    // Held where host code cannot reach them: a weight's division runs host
    // code, which could empty a list of ours (found through the collector).
    std::vector<nb::object> parts = vx::to_vector(weights);
    if (PyFloat_Check(total.ptr()) && std::isinf(PyFloat_AS_DOUBLE(total.ptr()))) {
        nb::object largest = vx::call1(vx::builtin("max"), vx::to_list(parts));
        for (nb::object& w : parts) w = vx::true_divide(w, largest);
        total = vx::call1(vx::builtin("sum"), vx::to_list(parts));
    }
    for (nb::object& w : parts) w = vx::true_divide(w, total);
    return vx::to_list(parts);
}

}  // namespace vexo_retrieval::retriever
