// Flattening of a mapping of strings and string lists.
#include "interop/interop.hpp"

namespace {

namespace nb = nanobind;

nb::object flatten_str_dict(vx::Args& a) {
    nb::list out = vx::new_list();
    vx::for_each(vx::Call().method(a["data"], "values"), [&](nb::handle value) {
        if (PyList_Check(value.ptr())) {
            // Only a list of strings alone contributes; it is copied first so a
            // list that changes under us cannot be half-read.
            nb::list items(value);
            for (nb::handle item : items)
                if (!PyUnicode_Check(item.ptr())) return;
            out.extend(items);
        } else if (PyUnicode_Check(value.ptr())) {
            out.append(value);
        }
    });
    return out;
}

}  // namespace

VX_MODULE("vexo_retrieval.utils.dict_utils") {
    m.attr("__doc__") = "Dictionary helpers.";
    vx::def(m, "flatten_str_dict",
            {vx::arg("data")
                 .ann("dict[str, str | list[str]]")
                 .doc("Its values are read in order, its keys never. A list counts only when every item is a "
                      "string; any other value (a number, None, a tuple, a mapping, a mixed list) is skipped "
                      "silently."),
             vx::returns("list[str]").doc("A new list; duplicates kept, `data` unchanged.")},
            flatten_str_dict, "The string values and the items of all-string list values, in order.");
}
