// Iteration: walking the host's iterables as a for loop does (for_each,
// any_of, to_vector, for_each_item), an exact dict's own entries
// (for_each_entry), next(), and lazy iterators of ours.
#pragma once

#include "interop/calls.hpp"
#include "interop/errors.hpp"
#include "interop/host.hpp"

#include <vector>

namespace vx {

namespace nb = nanobind;

namespace detail {

// Walks an iterable as for_each describes until stop(item) is true; whether
// it stopped. `exact` tells whether it was an exact list or tuple.
template <class Stop>
bool walk_until(nb::handle iterable, Stop&& stop, bool& exact) {
    PyObject* seq = iterable.ptr();
    exact = PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
    if (exact) {
        nb::object hold = nb::borrow(seq);
        bool list = PyList_CheckExact(seq);
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)); ++i) {
            nb::object item = nb::borrow(list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            if (stop(item)) return true;
        }
        return false;
    }
    PyObject* it = PyObject_GetIter(seq);
    if (!it) throw_error_already_set();
    nb::object iter = nb::steal(it);
    while (PyObject* raw = PyIter_Next(it)) {
        nb::object item = nb::steal(raw);
        if (stop(item)) return true;
    }
    if (PyErr_Occurred()) throw_error_already_set();
    return false;
}

}  // namespace detail

// Calls f(item) for each item of an iterable, the way a for loop would. Lists
// and tuples are walked by index (re-reading a list's length at each step, since
// f may run host code that changes it); each item is held while f runs.
// Returns true when the iterable was an exact list or tuple, so that walking it
// again gives the same items unless it was changed.
template <class F>
bool for_each(nb::handle iterable, F&& f) {
    bool exact = false;
    detail::walk_until(
        iterable,
        [&](nb::object& item) {
            f(item);
            return false;
        },
        exact);
    return exact;
}

// Whether pred(item) holds for some item of an iterable, walked as for_each
// walks it: like any(), it takes no item after the first that holds.
template <class P>
bool any_of(nb::handle iterable, P&& pred) {
    bool exact = false;
    return detail::walk_until(iterable, [&](nb::object& item) { return static_cast<bool>(pred(item)); }, exact);
}

// The items of an iterable, held, in order (walked as for_each walks it).
inline std::vector<nb::object> to_vector(nb::handle iterable) {
    std::vector<nb::object> out;
    for_each(iterable, [&](nb::handle item) { out.push_back(nb::borrow(item)); });
    return out;
}

// Calls f(key, value) for each entry of mapping.items(), the way
// `for key, value in mapping.items()` would: the mapping's own items() (a
// subclass's replacement included), each entry unpacked into exactly two, both
// held while f runs.
template <class F>
void for_each_item(nb::handle mapping, F&& f) {
    for_each(Call().method(mapping, "items"), [&](nb::handle entry) {
        std::vector<nb::object> pair = unpack(entry, 2);
        f(pair[0], pair[1]);
    });
}

// Calls f(key, value) for each entry of an exact dict, read from its storage
// in order (nothing of the host runs to walk it: no items() is looked up),
// key and value held while f runs. f may run host code that changes the dict:
// a value replaced ahead is read as it stands when its entry is reached, and a
// change of the dict's size stops the walk, after f returns, with the
// RuntimeError a dict's own iterator gives. Anything but an exact dict is a
// TypeError (a subclass's items() may differ from its storage: for_each_item).
template <class F>
void for_each_entry(nb::handle dict, F&& f) {
    PyObject* d = dict.ptr();
    if (!PyDict_CheckExact(d)) raise(PyExc_TypeError, "for_each_entry walks an exact dict");
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    auto same_size = [&] {
        if (PyDict_GET_SIZE(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    };
    nb::object hold = nb::borrow(d);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        same_size();
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        f(key, value);
    }
    same_size();
}

// next(iterator): the next item, or an empty object when the iterator is done.
nb::object next(nb::handle iterator);

// A lazy iterator of ours, as a generator function's result behaves: each
// next() calls step(state), which gives the next item, or an empty object at
// the end. `state` is a host object of the caller's (a list, say) that the
// iterator holds and shows to the collector; step may change its items.
// Nothing runs before the first next(); a next() while a step runs (from the
// step's own host code, or from another thread meanwhile) is refused with
// ValueError("generator already executing"); after the end or an error the
// iterator stays exhausted. Its close() ends it as a generator's does: the
// state is let go at once and later steps find it exhausted.
using IterStep = nb::object (*)(nb::handle state);
nb::object make_iterator(nb::handle state, IterStep step);

}  // namespace vx
