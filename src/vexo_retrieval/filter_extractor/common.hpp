// What the query-understanding modules share: the check of a query.
#pragma once

#include "interop/interop.hpp"

namespace vexo_retrieval::filter_extractor {

namespace nb = nanobind;

// Refuses anything but a str (a subclass included) with something besides white space.
inline void require_query(nb::handle query) {
    bool blank = !PyUnicode_Check(query.ptr()) || !vx::truthy(vx::Call().method(query, "strip"));
    if (blank) vx::raise(vx::Coded::Value, "The query is empty or not a string. Pass a non-empty string and retry.");
}

}  // namespace vexo_retrieval::filter_extractor
