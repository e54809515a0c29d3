// The host's operations on its objects (truth, membership, comparison,
// isinstance, items, calls, numbers, unpacking), new containers, and the test
// of a positive int setting, raising its errors as C++ exceptions.
#pragma once

#include "interop/errors.hpp"
#include "interop/messages.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx {

namespace nb = nanobind;

// The host's operations, raising its errors as C++ exceptions.
inline bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}
// `key in container` (exact dicts directly).
inline bool contains(nb::handle container, nb::handle key) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}
// isinstance(obj, cls): the host's test, a metaclass's __instancecheck__ included
// (cls may also be a tuple of classes).
inline bool isinstance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}
// a <op> b, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_error_already_set();
    return r == 1;
}
// obj != obj asked of the value itself, past the identity shortcut of
// compare(): true for a NaN of any kind (a float, a numpy scalar, a Decimal).
inline bool unequal_to_itself(nb::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return std::isnan(PyFloat_AS_DOUBLE(obj.ptr()));
    PyObject* r = PyObject_RichCompare(obj.ptr(), obj.ptr(), Py_NE);
    if (!r) throw_error_already_set();
    return truthy(nb::steal(r));
}
// Whether obj is an iterator (it has __next__): one pass over it spends it.
inline bool is_iterator(nb::handle obj) { return PyIter_Check(obj.ptr()); }
inline Py_ssize_t len(nb::handle v) {
    Py_ssize_t n = PyObject_Size(v.ptr());
    if (n < 0) throw_error_already_set();
    return n;
}
inline nb::object getitem(nb::handle container, nb::handle key) {
    PyObject* r = PyObject_GetItem(container.ptr(), key.ptr());
    if (!r) throw_error_already_set();
    return nb::steal(r);
}
inline nb::object call1(nb::handle callable, nb::handle arg) {
    PyObject* args[2] = {nullptr, arg.ptr()};
    PyObject* r = call_host(callable.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw_error_already_set();
    return nb::steal(r);
}
// callable(a, b), for hot loops that call one function with two arguments.
inline nb::object call2(nb::handle callable, nb::handle a, nb::handle b) {
    PyObject* args[2] = {a.ptr(), b.ptr()};
    PyObject* r = call_host(callable.ptr(), args, 2, nullptr);
    if (!r) throw_error_already_set();
    return nb::steal(r);
}
// seq[start:stop], None for an open end: the host's slice rules and errors
// (a negative end counts from the back; a bad index is its TypeError).
inline nb::object slice(nb::handle seq, nb::handle start, nb::handle stop) {
    return getitem(seq, nb::slice(start, stop, nb::none()));
}
// mapping.get(key, fallback): exact dicts are read directly, anything else
// through its own `get`.
nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback);
// dict.pop(key, None).
nb::object pop(nb::handle dict, nb::handle key);
// What `**value` hands to a call, as a dict for Call::extra: a dict itself,
// another mapping copied through its keys() and lookups; anything else is the
// interpreter's TypeError ("argument after ** must be a mapping, not int").
nb::dict kwargs_of(nb::handle value);
// format(value, spec), as "{value:spec}" formats it.
nb::str format(nb::handle value, const char* spec);
// operator.index(value): the int an integer-like value stands for.
nb::int_ index(nb::handle value);
// The value of an exact int when it fits a long long; nothing for any other
// value (never raises, runs no host code).
std::optional<long long> small_int(nb::handle value);
// `a, b, ... = value`: exactly n items, with the interpreter's errors otherwise.
std::vector<nb::object> unpack(nb::handle value, std::size_t n);
// A new list of the items of a C++ range of host objects (objects, handles or
// PyObject*), in order: a vector, or a view that picks them
// (`vx::to_list(order | std::views::transform(pick))`). Producing an item must
// run no host code: the list is not complete until the last one is in.
template <class R>
    requires std::ranges::sized_range<R> && (!std::is_convertible_v<R&&, nb::handle>)
nb::list to_list(R&& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(std::ranges::size(items)));
    if (!list) throw_error_already_set();
    Py_ssize_t i = 0;
    for (auto&& item : items) PyList_SET_ITEM(list, i++, Py_NewRef(nb::handle(item).ptr()));
    return nb::steal<nb::list>(list);
}
// A new empty dict, list or set. nanobind's nb::dict(), nb::list() and
// nb::set() keep a failed allocation as a null object, which the next use
// dereferences; these raise the host's MemoryError instead.
nb::dict new_dict();
nb::list new_list();
nb::set new_set();
// list(iterable): a new list of the items, in order.
nb::list to_list(nb::handle iterable);
// dict(mapping) of a dict: a new dict of its items (a shallow copy).
nb::dict copy_dict(nb::handle dict);
// a / b with the host's numbers and errors (ZeroDivisionError, TypeError, ...).
nb::object true_divide(nb::handle a, nb::handle b);

// Whether a bool passes where an int is asked for. The host's bool is an int
// (True is 1); some settings take it as one, others refuse it.
enum class Bools { AsInts, Refused };
// Whether value is of the host's int type (a subclass included) and not
// `value <= 0` (the host's comparison); a bool as `bools` says.
bool is_positive_int(nb::handle value, Bools bools);
// The library's RetrievalValueError(vx::message(text)) unless
// is_positive_int(value, bools).
//     vx::require_positive_int(top_n, texts::kTopN, vx::Bools::Refused);
inline void require_positive_int(nb::handle value, Template<0> text, Bools bools) {
    if (!is_positive_int(value, bools)) raise(Coded::Value, message(text));
}

}  // namespace vx
