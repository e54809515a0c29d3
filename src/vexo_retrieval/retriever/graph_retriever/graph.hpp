// What the graph retrievers share: the refusal of a return type, keyword and
// count helpers, and the parameters of retrieve.
#pragma once

#include "interop/interop.hpp"
#include "vexo_retrieval/retriever/graph_retriever/texts.hpp"

namespace vexo_retrieval::graph {

namespace nb = nanobind;

// Whether `value` equals one of the named members of the enumeration `type`.
inline bool equals_member(nb::handle value, nb::handle type, std::initializer_list<vx::Name> members) {
    for (vx::Name member : members)
        if (vx::compare(value, vx::getattr(type, member), Py_EQ)) return true;
    return false;
}

[[noreturn]] inline void refuse_return_type(nb::handle value) {
    vx::raise(vx::Coded::Value, vx::message(texts::kInvalidReturnType, value));
}

// list(items)[:count], or a new empty list when `items` is empty or None.
inline nb::object first(nb::handle items, nb::handle count) {
    if (items.is_none() || !vx::truthy(items)) return vx::new_list();
    return vx::slice(vx::to_list(items), nb::none(), count);
}

// metadata[key] = record.<key>.isoformat() when the record has the attribute set.
inline void set_iso_time(nb::dict& metadata, nb::handle record, vx::Name key) {
    nb::object value = vx::getattr(record, key, nb::none());
    if (!value.is_none()) metadata[key.c_str()] = vx::getattr(value, "isoformat")();
}

// RetrievalValueError when `filters`, the "filters" of the parameters, is not
// empty: the back-end cannot apply it, and results without it could show what
// the filter was meant to hide.
inline void refuse_filters_value(nb::handle filters, const char* backend) {
    if (!vx::truthy(filters)) return;
    vx::raise(vx::Coded::Value, vx::message(texts::kFiltersRefused, nb::str(backend)));
}

// The same for `params` when it is a dict.
inline void refuse_filters(nb::handle params, const char* backend) {
    if (!PyDict_Check(params.ptr())) return;
    refuse_filters_value(nb::borrow<nb::dict>(params).get(vx::intern("filters"), nb::none()), backend);
}

// The parameters of retrieve that every graph retriever shares, each with its explanation.
inline vx::Param query_param() {
    return vx::arg("query").ann("str").doc("The natural-language question, passed to the back-end unchanged.");
}
// `doc`: the keys the retriever reads and what it does with the rest.
inline vx::Param retrieval_params_param(const char* doc) {
    return vx::arg("retrieval_params", nb::none()).ann("dict[str, Any] | None").doc(doc);
}
inline vx::Param event_emitter_param() {
    return vx::arg("event_emitter", nb::none())
        .ann("EventEmitter | None")
        .doc("Accepted for the common signature and never used: no events are emitted. Defaults to None.");
}

}  // namespace vexo_retrieval::graph
