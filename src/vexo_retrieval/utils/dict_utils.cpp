// Flattening of a mapping of strings and string lists.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

nb::object flatten_str_dict(vx::Args& a) {
    PyObject* values = PyObject_CallMethodNoArgs(a[0].ptr(), vx::intern("values"));
    if (!values) vx::throw_error_already_set();
    nb::object held = nb::steal(values);
    nb::list out;
    vx::for_each(held, [&](nb::handle value) {
        if (PyList_Check(value.ptr())) {
            // Only a list of strings alone contributes; it is copied first so a
            // list that changes under us cannot be half-read.
            nb::list items = nb::steal<nb::list>(PySequence_List(value.ptr()));
            if (!items.is_valid()) vx::throw_error_already_set();
            for (nb::handle item : items)
                if (!PyUnicode_Check(item.ptr())) return;
            for (nb::handle item : items) out.append(item);
        } else if (PyUnicode_Check(value.ptr())) {
            out.append(value);
        }
    });
    return out;
}

}  // namespace

VX_MODULE("vexo_retrieval.utils.dict_utils", false) {
    m.attr("__doc__") = "Dictionary helpers.";
    vx::def(m, "flatten_str_dict", {"data"}, flatten_str_dict,
            "The string values and the items of all-string list values, in order.");
}
