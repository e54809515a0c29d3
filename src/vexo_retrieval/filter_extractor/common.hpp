// What the query-understanding modules share: the query, its check and its
// explanation, and the reading of annotations and model classes.
#pragma once

#include "interop/interop.hpp"
#include "vexo_retrieval/filter_extractor/texts.hpp"

namespace vexo_retrieval::filter_extractor {

namespace nb = nanobind;

// Refuses anything but a str (a subclass included) with something besides white space.
inline void require_query(nb::handle query) {
    if (!PyUnicode_Check(query.ptr()) || vx::strips_to_nothing(query))
        vx::raise(vx::Coded::Value, vx::message(texts::kQueryNotText));
}

// The rule-based extractor's _extract never awaits, so extract runs its body
// itself while an instance's _extract is that very function, instead of making
// and awaiting a second coroutine (set when its module is run).
struct DirectExtract {
    vx::Kept function;                                                // RuleBasedFilterExtractor._extract
    nb::object (*body)(nb::handle self, nb::handle query) = nullptr;  // what it returns
};
inline DirectExtract& direct_extract() {
    static DirectExtract direct;
    return direct;
}

// The query of the public operations, as require_query checks it.
inline vx::Param query_param() {
    return vx::arg("query").ann("str").doc(
        "The user's query: a str (a subclass too) holding something besides white space, else RetrievalValueError "
        "and the extractor is not asked. Handed on as given, surrounding blanks included.");
}

// isinstance(value, type) and issubclass(value, base_model): `base_model` is
// pydantic's BaseModel as the calling module reads it now (globals["BaseModel"]).
inline bool is_model_class(nb::handle value, nb::handle base_model) {
    return vx::isinstance(value, vx::builtin("type")) && nb::issubclass(value, base_model);
}

// X of an optional X (Optional[X], Union[X, None] or X | None), one level deep;
// any other annotation, a union of two or more types besides None included, as it is.
inline nb::object unwrap_optional(nb::handle annotation) {
    static vx::Kept union_form, union_type, get_origin, get_args;
    if (!union_form.ptr()) {
        union_form = vx::import_from("typing", "Union");
        union_type = vx::import_from("types", "UnionType");
        get_origin = vx::import_from("typing", "get_origin");
        get_args = vx::import_from("typing", "get_args");
    }
    nb::object origin = vx::call1(get_origin, annotation);
    if (!origin.is(union_form) && !vx::isinstance(annotation, union_type)) return nb::borrow(annotation);
    nb::object kept;
    std::size_t count = 0;
    vx::for_each(vx::call1(get_args, annotation), [&](nb::handle member) {
        if (member.is(nb::none().type())) return;
        if (count++ == 0) kept = nb::borrow(member);
    });
    return count == 1 ? kept : nb::borrow(annotation);
}

}  // namespace vexo_retrieval::filter_extractor
