// Merger functions: each combines one field's values, taken across a group of
// chunks in group order, into one value. The factories return functions that
// hold their arguments as given; the text work runs on code points in C++.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "core/text.hpp"
#include "interop/interop.hpp"
#include "vexo_retrieval/chunk_processor/texts.hpp"

namespace {

namespace nb = nanobind;
namespace texts = vexo_retrieval::chunk_processor::texts;

constexpr const char* kModule = "vexo_retrieval.chunk_processor.mergers";

using vexo::core::Chars;
using vexo::core::Piece;

// Host strings as code-point sequences of one width C, read in place when
// stored in that width; narrower ones are widened (only when widths are mixed).
template <class C>
class Texts {
public:
    explicit Texts(const std::vector<nb::object>& strings) {
        views_.reserve(strings.size());
        for (const nb::object& s : strings) {
            PyObject* p = s.ptr();
            const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(p));
            const int kind = PyUnicode_KIND(p);
            if (static_cast<std::size_t>(kind) == sizeof(C)) {
                views_.push_back({static_cast<const C*>(PyUnicode_DATA(p)), n});
                continue;
            }
            std::vector<C>& wide = widened_.emplace_back(n);
            const void* data = PyUnicode_DATA(p);
            for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<C>(PyUnicode_READ(kind, data, i));
            views_.push_back({wide.data(), n});
        }
    }
    std::span<const Chars<C>> views() const { return views_; }

private:
    std::vector<Chars<C>> views_;
    std::vector<std::vector<C>> widened_;
};

// Calls f(Texts<C>) with C the widest storage width among `strings`.
template <class F>
auto with_texts(const std::vector<nb::object>& strings, F&& f) {
    int kind = PyUnicode_1BYTE_KIND;
    for (const nb::object& s : strings) kind = std::max(kind, static_cast<int>(PyUnicode_KIND(s.ptr())));
    if (kind == PyUnicode_1BYTE_KIND) return f(Texts<std::uint8_t>(strings));
    if (kind == PyUnicode_2BYTE_KIND) return f(Texts<std::uint16_t>(strings));
    return f(Texts<std::uint32_t>(strings));
}

// The largest code point of s[begin, begin + n), as far as it decides the
// storage width of a string holding it (127, 255, 65535 or 1114111).
Py_UCS4 width_class(PyObject* s, std::size_t begin, std::size_t n) {
    if (PyUnicode_IS_ASCII(s)) return 127;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_UCS4 top = 0;
    const Py_UCS4 ceiling = kind == PyUnicode_1BYTE_KIND ? 0x80 : kind == PyUnicode_2BYTE_KIND ? 0x100 : 0x10000;
    for (std::size_t i = begin; i < begin + n && top < ceiling; ++i) top = std::max(top, PyUnicode_READ(kind, data, i));
    return top < 0x80 ? 127 : top < 0x100 ? 255 : top < 0x10000 ? 65535 : 1114111;
}

template <class To, class From>
void convert(void* to, std::size_t at, const void* from, std::size_t begin, std::size_t n) {
    To* dst = static_cast<To*>(to) + at;
    const From* src = static_cast<const From*>(from) + begin;
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<To>(src[i]);
}

// Copies from[begin, begin + n) to out[at, ...); `out` is new and wide enough
// for every code point copied (the width classes were taken first).
void copy_chars(PyObject* out, std::size_t at, PyObject* from, std::size_t begin, std::size_t n) {
    const int to_kind = PyUnicode_KIND(out);
    const int from_kind = PyUnicode_KIND(from);
    void* dst = PyUnicode_DATA(out);
    const void* src = PyUnicode_DATA(from);
    if (to_kind == from_kind) {
        std::memcpy(static_cast<char*>(dst) + at * to_kind, static_cast<const char*>(src) + begin * from_kind,
                    n * static_cast<std::size_t>(to_kind));
        return;
    }
    switch (to_kind * 8 + from_kind) {
        case PyUnicode_1BYTE_KIND * 8 + PyUnicode_2BYTE_KIND: convert<Py_UCS1, Py_UCS2>(dst, at, src, begin, n); break;
        case PyUnicode_1BYTE_KIND * 8 + PyUnicode_4BYTE_KIND: convert<Py_UCS1, Py_UCS4>(dst, at, src, begin, n); break;
        case PyUnicode_2BYTE_KIND * 8 + PyUnicode_1BYTE_KIND: convert<Py_UCS2, Py_UCS1>(dst, at, src, begin, n); break;
        case PyUnicode_2BYTE_KIND * 8 + PyUnicode_4BYTE_KIND: convert<Py_UCS2, Py_UCS4>(dst, at, src, begin, n); break;
        case PyUnicode_4BYTE_KIND * 8 + PyUnicode_1BYTE_KIND: convert<Py_UCS4, Py_UCS1>(dst, at, src, begin, n); break;
        default: convert<Py_UCS4, Py_UCS2>(dst, at, src, begin, n); break;
    }
}

// The pieces joined by an exact str delimiter, copied straight into the result.
nb::object join_pieces(const std::vector<nb::object>& strings, const std::vector<Piece>& pieces, PyObject* delimiter) {
    if (pieces.empty()) return nb::str("");
    const auto delim_n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(delimiter));
    std::size_t total = delim_n * (pieces.size() - 1);
    Py_UCS4 top = pieces.size() > 1 && delim_n > 0 ? PyUnicode_MAX_CHAR_VALUE(delimiter) : 127;
    for (const Piece& p : pieces) {
        total += p.size;
        if (top < 1114111) top = std::max(top, width_class(strings[p.value].ptr(), p.begin, p.size));
    }
    nb::str result = vx::new_str(total, top);
    PyObject* out = result.ptr();
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && delim_n > 0) {
            copy_chars(out, at, delimiter, 0, delim_n);
            at += delim_n;
        }
        const Piece& p = pieces[i];
        copy_chars(out, at, strings[p.value].ptr(), p.begin, p.size);
        at += p.size;
    }
    return result;
}

// The plain string form of every value, in order (a new list; the caller's stays as it was).
std::vector<nb::object> string_forms(nb::handle values) {
    std::vector<nb::object> out;
    if (PyList_CheckExact(values.ptr())) out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(values.ptr())));
    vx::for_each(values, [&](nb::handle v) { out.push_back(nb::str(v)); });
    return out;
}

// delimiter.join(pieces): the host's own join, so a delimiter that is not a
// str fails (or works) exactly as it would there.
nb::object join(nb::handle delimiter, nb::handle pieces) { return vx::Call().arg(pieces).method(delimiter, "join"); }

[[noreturn]] void refuse_negative(const char* name, nb::handle value) {
    vx::raise(vx::Coded::Value, vx::message(texts::kNegativeBound, nb::str(name), value));
}

// A window bound as the overlap search uses it: any integer (__index__); a
// negative one is refused, and one beyond every string length is unbounded.
std::size_t window_bound(nb::handle value, const char* name) {
    nb::int_ index = vx::index(value);
    std::optional<long long> v = vx::small_int(index);
    bool negative = v ? *v < 0 : vx::compare(index, nb::int_(0), Py_LT);
    if (negative) refuse_negative(name, value);
    return v ? static_cast<std::size_t>(*v) : SIZE_MAX;
}

// Refuses, when the factory is called, an integer bound that is negative;
// anything that is not an integer is held and fails at the first pair.
void check_bound_at_factory(nb::handle value, const char* name) {
    if (!PyIndex_Check(value.ptr())) return;
    window_bound(value, name);
}

void require_str(nb::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr()))
        vx::raise(vx::Coded::Type, vx::message(texts::kNotAStr, nb::str(what), vx::getattr(v.type(), "__name__")));
}

// --- concatenate ------------------------------------------------------------

// The values a merger function is called with.
vx::Param values_param(const char* type) {
    return vx::arg("values").ann(type).doc(
        "One field's values across a group of chunks, in group order; read, never changed.");
}

// The bounds of the overlap search, shared by the factory and the search itself.
vx::Param min_overlap_param() {
    return vx::arg("min_overlap", 1)
        .ann("int")
        .doc(
            "The shortest overlap, in characters (code points), that counts; 0 acts as 1. A negative value raises "
            "RetrievalValueError. Defaults to 1.");
}
vx::Param max_window_param() {
    return vx::arg("max_window", 200)
        .ann("int")
        .doc(
            "How many characters at the end of the first string and at the start of the second are searched, "
            "which bounds the search whatever the lengths: a longer overlap is not found, and 0 finds none. A "
            "negative value raises RetrievalValueError. Defaults to 200.");
}

nb::object concat_with_delimiter(nb::handle delimiter, vx::Args& a) {
    return join(delimiter, vx::to_list(string_forms(a["values"])));
}

nb::object concatenate(vx::Args& a) {
    return vx::make_function({"_concat_with_delimiter",
                              "concatenate.<locals>._concat_with_delimiter",
                              kModule,
                              "The string forms of the values joined by the delimiter.",
                              {values_param("list[Any]"), vx::returns("str")}},
                             concat_with_delimiter, a["delimiter"]);
}

// --- pick_first / pick_last -------------------------------------------------

nb::object pick(nb::handle values, Py_ssize_t index) {
    PyObject* v = values.ptr();
    if (PyList_CheckExact(v)) {
        Py_ssize_t n = PyList_GET_SIZE(v);
        if (n == 0) return nb::none();
        return nb::borrow(PyList_GET_ITEM(v, index < 0 ? n - 1 : 0));
    }
    if (!vx::truthy(values)) return nb::none();
    return vx::getitem(values, nb::int_(index));
}

nb::object pick_first(vx::Args& a) { return pick(a["values"], 0); }
nb::object pick_last(vx::Args& a) { return pick(a["values"], -1); }

// --- merge_overlapping_strings ----------------------------------------------

// closure: (delimiter, min_overlap, max_window)
nb::object merge_strings(nb::handle closure, vx::Args& a) {
    PyObject* held = closure.ptr();
    nb::handle delimiter = PyTuple_GET_ITEM(held, 0);
    std::vector<nb::object> strings = string_forms(a["values"]);
    std::size_t min_overlap = 1, max_window = 200;
    if (strings.size() >= 2) {
        // The bounds are first used by the first adjacent pair.
        max_window = window_bound(PyTuple_GET_ITEM(held, 2), "max_window");
        min_overlap = window_bound(PyTuple_GET_ITEM(held, 1), "min_overlap");
    }
    const std::vector<Piece> pieces = with_texts(strings, [&](const auto& texts) {
        return vexo::core::merge_overlapping_pieces(texts.views(), min_overlap, max_window);
    });
    if (PyUnicode_CheckExact(delimiter.ptr())) return join_pieces(strings, pieces, delimiter.ptr());
    std::vector<nb::object> texts;
    texts.reserve(pieces.size());
    for (const Piece& p : pieces) texts.push_back(vx::substring(strings[p.value], p.begin, p.size));
    return join(delimiter, vx::to_list(texts));
}

nb::object merge_overlapping_strings(vx::Args& a) {
    nb::handle delimiter = a["delimiter"], min_overlap = a["min_overlap"], max_window = a["max_window"];
    check_bound_at_factory(min_overlap, "min_overlap");
    check_bound_at_factory(max_window, "max_window");
    return vx::make_function(
        {"_merge_overlapping_strings",
         "merge_overlapping_strings.<locals>._merge_overlapping_strings",
         kModule,
         "The values' string forms merged: shared leading lines once, overlaps between neighbours once.",
         {values_param("list[str]"), vx::returns("str")}},
        merge_strings, nb::make_tuple(delimiter, min_overlap, max_window));
}

nb::object get_common_prefix(vx::Args& a) {
    std::vector<nb::object> strings;
    vx::for_each(a["strings"], [&](nb::handle s) {
        require_str(s, "every string");
        strings.push_back(nb::borrow(s));
    });
    if (strings.empty()) return nb::str("");
    const std::size_t len =
        with_texts(strings, [](const auto& texts) { return vexo::core::common_line_prefix(texts.views()); });
    return vx::substring(strings.front(), 0, len);
}

nb::object find_overlap(vx::Args& a) {
    nb::handle first = a["first_string"], second = a["second_string"];
    require_str(first, "first_string");
    require_str(second, "second_string");
    const std::size_t max_window = window_bound(a["max_window"], "max_window");
    const std::size_t min_overlap = window_bound(a["min_overlap"], "min_overlap");
    const std::vector<nb::object> strings = {nb::borrow(first), nb::borrow(second)};
    const std::size_t len = with_texts(strings, [&](const auto& texts) {
        std::vector<std::size_t> scratch;
        return vexo::core::find_overlap(texts.views()[0], texts.views()[1], min_overlap, max_window, scratch);
    });
    const auto first_len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(first.ptr()));
    return vx::substring(first, first_len - len, len);
}

}  // namespace

VX_MODULE("vexo_retrieval.chunk_processor.mergers") {
    m.attr("__doc__") = "Merger functions that combine one field's values across a group of chunks.";
    vx::reexport(m, "typing", {"Any", "Callable"});
    vx::def(m, "concatenate",
            {vx::arg("delimiter", "-")
                 .ann("str")
                 .doc("Put between the string forms of neighbouring values; held as given, so one that is not a str "
                      "fails only when the merger is called. Defaults to \"-\"."),
             vx::returns("Callable[[list[Any]], str]")
                 .doc("A new merger function: the values' string forms, str(value) each, joined by `delimiter`; "
                      "nothing is stripped or dropped, and an empty list gives \"\".")},
            concatenate, "A merger that joins the string forms of the values with `delimiter`.");
    vx::def(m, "pick_first",
            {values_param("list[Any]"),
             vx::returns("Any").doc("The first value as it is, None and other false values included.")},
            pick_first, "The first value, or None for an empty list.");
    vx::def(m, "pick_last",
            {values_param("list[Any]"),
             vx::returns("Any").doc("The last value as it is, None and other false values included.")},
            pick_last, "The last value, or None for an empty list.");
    vx::def(m, "merge_overlapping_strings",
            {vx::arg("delimiter", "\n")
                 .ann("str")
                 .doc("Joins the merged pieces, so it also stands where an overlap was cut; held as given. Defaults "
                      "to a line feed."),
             min_overlap_param(), max_window_param(),
             vx::returns("Callable[[list[str]], str]")
                 .doc("A new merger function over the values' string forms: the whole leading lines they all share "
                      "once, in front; then each value with its overlap with the next value cut from its end (each "
                      "pair compared before either is cut); every piece stripped of surrounding white space, empty "
                      "pieces dropped, the rest joined by `delimiter`. An empty list gives \"\".")},
            merge_overlapping_strings,
            "A merger that joins strings with their shared leading lines and their overlaps kept once.");
    vx::def(
        m, "_get_common_prefix",
        {vx::arg("strings").ann("list[str]").doc("The strings compared; anything but a str raises RetrievalTypeError."),
         vx::returns("str")},
        get_common_prefix, "The whole lines, line ends kept, that every string starts with.");
    vx::def(m, "_find_overlap",
            {vx::arg("first_string").ann("str").doc("The string whose end is searched."),
             vx::arg("second_string").ann("str").doc("The string whose start is searched."), min_overlap_param(),
             max_window_param(), vx::returns("str")},
            find_overlap, "The longest end of the first string that starts the second, within the windows.");
}
