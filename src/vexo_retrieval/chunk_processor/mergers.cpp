// Merger functions: each combines one field's values, taken across a group of
// chunks in group order, into one value. The factories return functions that
// hold their arguments as given; the text work runs on code points in C++.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "interop/interop.hpp"
#include "vexo_retrieval/chunk_processor/common.hpp"

namespace vexo_retrieval::chunk_processor {

namespace {

constexpr const char* kModule = "vexo_retrieval.chunk_processor.mergers";

// Host strings as UTF-32 views. Four-byte strings are viewed in place; the
// others are widened into one buffer. The strings are held while the views live.
class CodePoints {
public:
    void load(const std::vector<nb::object>& strings) {
        std::size_t narrow = 0;
        for (const nb::object& s : strings)
            if (PyUnicode_KIND(s.ptr()) != PyUnicode_4BYTE_KIND) narrow += static_cast<std::size_t>(PyUnicode_GET_LENGTH(s.ptr()));
        buffer_.resize(narrow);
        views_.clear();
        views_.reserve(strings.size());
        std::size_t at = 0;
        for (const nb::object& s : strings) views_.push_back(view(s.ptr(), at));
    }
    const std::vector<std::u32string_view>& views() const { return views_; }

private:
    std::u32string_view view(PyObject* s, std::size_t& at) {
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
        const void* data = PyUnicode_DATA(s);
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_4BYTE_KIND:
                return {reinterpret_cast<const char32_t*>(data), n};
            case PyUnicode_2BYTE_KIND: {
                const auto* p = static_cast<const Py_UCS2*>(data);
                for (std::size_t i = 0; i < n; ++i) buffer_[at + i] = p[i];
                break;
            }
            default: {
                const auto* p = static_cast<const Py_UCS1*>(data);
                for (std::size_t i = 0; i < n; ++i) buffer_[at + i] = p[i];
                break;
            }
        }
        std::u32string_view v(buffer_.data() + at, n);
        at += n;
        return v;
    }

    std::u32string buffer_;
    std::vector<std::u32string_view> views_;
};

nb::object to_host(std::u32string_view text) {
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) vx::throw_error_already_set();
    return nb::steal(s);
}

// The plain string form of every value, in order (a new list; the caller's stays as it was).
std::vector<nb::object> string_forms(nb::handle values) {
    std::vector<nb::object> out;
    if (PyList_CheckExact(values.ptr())) out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(values.ptr())));
    vx::for_each(values, [&](nb::handle v) {
        PyObject* s = PyObject_Str(v.ptr());
        if (!s) vx::throw_error_already_set();
        out.push_back(nb::steal(s));
    });
    return out;
}

nb::object host_list(const std::vector<nb::object>& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) vx::throw_error_already_set();
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(items[i].ptr()));
    return nb::steal(list);
}

// delimiter.join(pieces): the host's own join, so a delimiter that is not a
// str fails (or works) exactly as it would there.
nb::object join(nb::handle delimiter, nb::handle pieces) {
    if (PyUnicode_CheckExact(delimiter.ptr())) {
        PyObject* r = PyUnicode_Join(delimiter.ptr(), pieces.ptr());
        if (!r) vx::throw_error_already_set();
        return nb::steal(r);
    }
    PyObject* r = PyObject_CallMethodOneArg(delimiter.ptr(), vx::intern("join"), pieces.ptr());
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

[[noreturn]] void refuse_negative(const char* name, nb::handle value) {
    vx::raise(PyExc_ValueError, vx::message({name, " must not be negative, got ", value,
                                             ". Use 0 or a positive integer."}));
}

// A window bound as the overlap search uses it: any integer (__index__); a
// negative one is refused, and one beyond every string length is unbounded.
std::size_t window_bound(nb::handle value, const char* name) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) vx::throw_error_already_set();
    nb::object hold = nb::steal(index);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && PyErr_Occurred()) vx::throw_error_already_set();
    if (overflow > 0) return SIZE_MAX;
    if (overflow < 0 || v < 0) refuse_negative(name, value);
    return static_cast<std::size_t>(v);
}

// Refuses, when the factory is called, an integer bound that is negative;
// anything that is not an integer is held and fails at the first pair.
void check_bound_at_factory(nb::handle value, const char* name) {
    if (!PyIndex_Check(value.ptr())) return;
    window_bound(value, name);
}

void require_str(nb::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr()))
        vx::raise(PyExc_TypeError,
                  vx::message({what, " must be a str, got ", nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))),
                               "."}));
}

// --- concatenate ------------------------------------------------------------

nb::object concat_with_delimiter(nb::handle delimiter, vx::Args& a) {
    return join(delimiter, host_list(string_forms(a[0])));
}

nb::object concatenate(vx::Args& a) {
    return vx::make_function({"_concat_with_delimiter", "concatenate.<locals>._concat_with_delimiter", kModule,
                              "The string forms of the values joined by the delimiter.", {"values"}},
                             concat_with_delimiter, a[0]);
}

// --- pick_first / pick_last -------------------------------------------------

nb::object pick(nb::handle values, Py_ssize_t index) {
    PyObject* v = values.ptr();
    if (PyList_CheckExact(v)) {
        Py_ssize_t n = PyList_GET_SIZE(v);
        if (n == 0) return nb::none();
        return nb::borrow(PyList_GET_ITEM(v, index < 0 ? n - 1 : 0));
    }
    if (!truthy(values)) return nb::none();
    nb::object i = nb::steal(PyLong_FromSsize_t(index));
    PyObject* r = PyObject_GetItem(v, i.ptr());
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

nb::object pick_first(vx::Args& a) { return pick(a[0], 0); }
nb::object pick_last(vx::Args& a) { return pick(a[0], -1); }

// --- merge_overlapping_strings ----------------------------------------------

// closure: (delimiter, min_overlap, max_window)
nb::object merge_strings(nb::handle closure, vx::Args& a) {
    PyObject* held = closure.ptr();
    nb::handle delimiter = PyTuple_GET_ITEM(held, 0);
    std::vector<nb::object> strings = string_forms(a[0]);
    std::size_t min_overlap = 1, max_window = 200;
    if (strings.size() >= 2) {
        // The bounds are first used by the first adjacent pair.
        max_window = window_bound(PyTuple_GET_ITEM(held, 2), "max_window");
        min_overlap = window_bound(PyTuple_GET_ITEM(held, 1), "min_overlap");
    }
    CodePoints text;
    text.load(strings);
    if (PyUnicode_CheckExact(delimiter.ptr())) {
        CodePoints delim;
        delim.load({nb::borrow(delimiter)});
        return to_host(
            vexo::core::merge_overlapping_strings(text.views(), delim.views()[0], min_overlap, max_window));
    }
    std::vector<std::u32string_view> pieces =
        vexo::core::merge_overlapping_pieces(text.views(), min_overlap, max_window);
    std::vector<nb::object> host_pieces;
    host_pieces.reserve(pieces.size());
    for (const auto p : pieces) host_pieces.push_back(to_host(p));
    return join(delimiter, host_list(host_pieces));
}

nb::object merge_overlapping_strings(vx::Args& a) {
    check_bound_at_factory(a[1], "min_overlap");
    check_bound_at_factory(a[2], "max_window");
    nb::object closure = nb::make_tuple(a[0], a[1], a[2]);
    return vx::make_function(
        {"_merge_overlapping_strings", "merge_overlapping_strings.<locals>._merge_overlapping_strings", kModule,
         "The values' string forms merged: shared leading lines once, overlaps between neighbours once.",
         {"values"}},
        merge_strings, closure);
}

nb::object get_common_prefix(vx::Args& a) {
    std::vector<nb::object> strings;
    vx::for_each(a[0], [&](nb::handle s) {
        require_str(s, "every string");
        strings.push_back(nb::borrow(s));
    });
    if (strings.empty()) return nb::str("");
    CodePoints text;
    text.load(strings);
    std::size_t len = vexo::core::common_line_prefix(text.views());
    PyObject* r = PyUnicode_Substring(strings.front().ptr(), 0, static_cast<Py_ssize_t>(len));
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

nb::object find_overlap(vx::Args& a) {
    require_str(a[0], "first_string");
    require_str(a[1], "second_string");
    const std::size_t min_overlap = window_bound(a[2], "min_overlap");
    const std::size_t max_window = window_bound(a[3], "max_window");
    std::vector<nb::object> strings = {a[0], a[1]};
    CodePoints text;
    text.load(strings);
    const std::size_t len =
        vexo::core::find_overlap(text.views()[0], text.views()[1], min_overlap, max_window);
    const Py_ssize_t first_len = PyUnicode_GET_LENGTH(a[0].ptr());
    PyObject* r = PyUnicode_Substring(a[0].ptr(), first_len - static_cast<Py_ssize_t>(len), first_len);
    if (!r) vx::throw_error_already_set();
    return nb::steal(r);
}

}  // namespace

}  // namespace vexo_retrieval::chunk_processor

VX_MODULE("vexo_retrieval.chunk_processor.mergers", false) {
    using namespace vexo_retrieval::chunk_processor;
    m.attr("__doc__") = "Merger functions that combine one field's values across a group of chunks.";
    vx::def(m, "concatenate", {vx::arg("delimiter", "-")}, concatenate,
            "A merger that joins the string forms of the values with `delimiter`.");
    vx::def(m, "pick_first", {"values"}, pick_first, "The first value, or None for an empty list.");
    vx::def(m, "pick_last", {"values"}, pick_last, "The last value, or None for an empty list.");
    vx::def(m, "merge_overlapping_strings",
            {vx::arg("delimiter", "\n"), vx::arg("min_overlap", 1), vx::arg("max_window", 200)},
            merge_overlapping_strings,
            "A merger that joins strings with their shared leading lines and their overlaps kept once.");
    vx::def(m, "_get_common_prefix", {"strings"}, get_common_prefix,
            "The whole lines, line ends kept, that every string starts with.");
    vx::def(m, "_find_overlap",
            {"first_string", "second_string", vx::arg("min_overlap", 1), vx::arg("max_window", 200)}, find_overlap,
            "The longest end of the first string that starts the second, within the windows.");
}
