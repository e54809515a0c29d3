// What the graph retrievers share: the refusal of a return type, keyword and
// count helpers.
#pragma once

#include "interop/interop.hpp"

namespace vexo_retrieval::graph {

namespace nb = nanobind;

// Whether `value` equals one of the named members of the enumeration `type`.
inline bool equals_member(nb::handle value, nb::handle type, std::initializer_list<vx::Name> members) {
    for (vx::Name member : members)
        if (vx::compare(value, vx::getattr(type, member), Py_EQ)) return true;
    return false;
}

// RetrievalValueError "Invalid return type: <value>. Use a supported return type and retry."
[[noreturn]] inline void refuse_return_type(nb::handle value) {
    vx::raise(vx::Coded::Value, vx::message({"Invalid return type: ", value, ". Use a supported return type and retry."}));
}

// list(items)[:count], or a new empty list when `items` is empty or None.
inline nb::object first(nb::handle items, nb::handle count) {
    if (items.is_none() || !vx::truthy(items)) return nb::list();
    return vx::slice(vx::to_list(items), nb::none(), count);
}

// metadata[key] = record.<key>.isoformat() when the record has the attribute set.
inline void set_iso_time(nb::dict& metadata, nb::handle record, vx::Name key) {
    nb::object value = vx::getattr(record, key, nb::none());
    if (!value.is_none()) metadata[key.c_str()] = vx::getattr(value, "isoformat")();
}

// RetrievalValueError when `params` is a dict holding a non-empty "filters":
// the back-end cannot apply it, and results without it could show what the
// filter was meant to hide.
inline void refuse_filters(nb::handle params, const char* backend) {
    if (!PyDict_Check(params.ptr())) return;
    nb::object filters = nb::borrow<nb::dict>(params).get(vx::intern("filters"), nb::none());
    if (!vx::truthy(filters)) return;
    vx::raise(vx::Coded::Value,
              vx::message({"The ", backend, " graph retriever cannot apply \"filters\". Remove \"filters\" from "
                           "retrieval_params, or filter the results yourself, and retry."}));
}

}  // namespace vexo_retrieval::graph
