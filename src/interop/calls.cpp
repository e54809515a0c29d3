// Calls into the host with the interpreter's own call-site rules.
#include <algorithm>
#include <cstdint>

#include "interop/interop.hpp"

namespace vx {

namespace {

// How the interpreter names a function in call errors: "module.qualname()",
// by its rules: str() of each part (either may be any object), no module for
// builtins, and the callee's str() when it has no __qualname__.
nb::object function_str(nb::handle f) {
    PyObject* qualname = nullptr;
    if (PyObject_GetOptionalAttr(f.ptr(), intern("__qualname__"), &qualname) < 0) throw_error_already_set();
    if (!qualname) {
        PyObject* s = PyObject_Str(f.ptr());
        if (!s) throw_error_already_set();
        return nb::steal(s);
    }
    nb::object q = nb::steal(qualname);
    PyObject* module = nullptr;
    if (PyObject_GetOptionalAttr(f.ptr(), intern("__module__"), &module) < 0) throw_error_already_set();
    nb::object mod = nb::steal(module);
    int qualified = 0;
    if (module && module != Py_None) {
        qualified = PyObject_RichCompareBool(module, intern("builtins"), Py_NE);
        if (qualified < 0) throw_error_already_set();
    }
    PyObject* s =
        qualified ? PyUnicode_FromFormat("%S.%S()", module, qualname) : PyUnicode_FromFormat("%S()", qualname);
    if (!s) throw_error_already_set();
    return nb::steal(s);
}

[[noreturn]] void multiple_values(nb::handle function, PyObject* key) {
    nb::object name = function_str(function);
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'", name.ptr(), key);
    throw_error_already_set();
}

}  // namespace

// The tuple of keyword names a call passes, made once per list of names and
// kept for the process: the names Call::kw takes are fixed when the program
// is built, so the lists a program passes are few, and each call site passes
// the same tuple on every call instead of building one. Null when the table
// is full (a new tuple is built then).
static PyObject* shared_names(PyObject* const* names, int n) {
    struct Entry {
        int n = 0;
        PyObject* names[8];
        PyObject* tuple = nullptr;
    };
    constexpr std::size_t kSlots = 512, kMaxUsed = kSlots / 2;
    static Entry table[kSlots];
    static std::size_t used = 0;
    if (n > 8) return nullptr;
    std::uintptr_t h = static_cast<std::uintptr_t>(n);
    for (int k = 0; k < n; ++k) h = (h ^ reinterpret_cast<std::uintptr_t>(names[k])) * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = (h >> 40) % kSlots;; i = (i + 1) % kSlots) {
        Entry& e = table[i];
        if (!e.tuple) {
            if (used == kMaxUsed) return nullptr;
            PyObject* tuple = PyTuple_New(n);
            if (!tuple) throw_error_already_set();
            for (int k = 0; k < n; ++k) {
                e.names[k] = names[k];
                PyTuple_SET_ITEM(tuple, k, Py_NewRef(names[k]));
            }
            e.n = n;
            e.tuple = tuple;
            ++used;
            return tuple;
        }
        if (e.n == n && std::equal(names, names + n, e.names)) return e.tuple;
    }
}

// The vectorcall stack: [self,] positional values, keyword values; the names
// of the keywords in a tuple. Values are borrowed from the caller (and from a
// copy of the extra mapping, held for the call).
struct CallStack {
    static constexpr int kInline = 24;
    PyObject* inline_values[kInline];
    std::unique_ptr<PyObject*[]> heap;
    PyObject** values = inline_values;
    std::size_t nargs = 0;
    nb::object kwnames;
    nb::object extra;
    PyObject* duplicate = nullptr;  // a keyword of `extra` that repeats a named one
};

static void build(CallStack& st, PyObject* self, PyObject* const* args, int nargs, PyObject* const* names,
                  PyObject* const* kwvalues, int nkw, PyObject* extra) {
    if (extra) {
        // A dict of our own, as ** makes one: the values stay borrowed from it
        // while the callee runs host code (a key's __hash__ or __eq__) that may
        // empty or replace the caller's mapping, or the attribute it came from.
        nb::dict owned = kwargs_of(extra);
        st.extra = owned.ptr() == extra ? copy_dict(extra) : std::move(owned);
        extra = st.extra.ptr();
    }
    Py_ssize_t n_extra = extra ? PyDict_GET_SIZE(extra) : 0;
    std::size_t total = (self ? 1 : 0) + static_cast<std::size_t>(nargs + nkw + n_extra);
    if (total > CallStack::kInline) {
        st.heap = std::make_unique<PyObject*[]>(total);
        st.values = st.heap.get();
    }
    std::size_t i = 0;
    if (self) st.values[i++] = self;
    for (int k = 0; k < nargs; ++k) st.values[i++] = args[k];
    st.nargs = i;
    Py_ssize_t n_kw = nkw + n_extra;
    if (n_kw == 0) return;
    if (n_extra == 0) {
        if (PyObject* shared = shared_names(names, nkw)) {
            st.kwnames = nb::borrow(shared);
            for (int k = 0; k < nkw; ++k) st.values[i++] = kwvalues[k];
            return;
        }
    }
    PyObject* names_tuple = PyTuple_New(n_kw);
    if (!names_tuple) throw_error_already_set();
    st.kwnames = nb::steal(names_tuple);
    Py_ssize_t t = 0;
    for (int k = 0; k < nkw; ++k) {
        PyTuple_SET_ITEM(names_tuple, t++, Py_NewRef(names[k]));
        st.values[i++] = kwvalues[k];
    }
    if (!n_extra) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(extra, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            throw_error_already_set();
        }
        for (int k = 0; k < nkw; ++k) {
            if (key == names[k] || PyUnicode_Compare(key, names[k]) == 0) {
                st.duplicate = key;
                return;
            }
        }
        PyTuple_SET_ITEM(names_tuple, t++, Py_NewRef(key));
        st.values[i++] = value;
    }
}

// validator.validate_python({keyword: value, ...}) over a call's keywords.
static nb::object validate_keywords(nb::handle validator, const CallStack& st) {
    PyObject* names = st.kwnames.ptr();
    Py_ssize_t n = names ? PyTuple_GET_SIZE(names) : 0;
    nb::dict data = new_dict();
    for (Py_ssize_t k = 0; k < n; ++k)
        if (PyDict_SetItem(data.ptr(), PyTuple_GET_ITEM(names, k), st.values[st.nargs + static_cast<std::size_t>(k)]) <
            0)
            throw_error_already_set();
    return Call().arg(data).method(validator, "validate_python");
}

nb::object Call::operator()(nb::handle callable) const {
    CallStack st;
    build(st, nullptr, args_, nargs_, names_, kwvalues_, nkw_, extra_);
    if (st.duplicate) multiple_values(callable, st.duplicate);
    // A pydantic model made by keywords: its validator, as its __init__ would run it.
    if (st.nargs == 0)
        if (nb::object validator = detail::direct_model_validator(callable); validator.is_valid())
            return validate_keywords(validator, st);
    PyObject* r = call_host(callable.ptr(), st.values, st.nargs, st.kwnames.ptr());
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

nb::object Call::method(nb::handle self, Name name) const {
    CallStack st;
    nb::object hold = nb::borrow(self);
    build(st, self.ptr(), args_, nargs_, names_, kwvalues_, nkw_, extra_);
    if (st.duplicate) multiple_values(vx::getattr(self, name), st.duplicate);
    PyObject* r = call_host_method(intern(name), st.values, st.nargs, st.kwnames.ptr());
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

nb::object Call::super_method(nb::handle cls, nb::handle self, Name name) const {
    // The attribute as super(cls, self) finds it: the first class after `cls`
    // in type(self).__mro__ whose own namespace has it.
    // Held: a dict's look-up may run host code (a key of a str subclass with
    // its own __eq__) that replaces the class's __mro__ or the instance's class.
    nb::object hold_mro = nb::borrow(Py_TYPE(self.ptr())->tp_mro);
    PyObject* mro = hold_mro.ptr();
    PyObject* key = intern(name);
    nb::object found;
    if (mro && PyTuple_Check(mro)) {
        Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
        while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
        for (++i; i < n && !found.is_valid(); ++i) {
            PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
            if (!dict) throw_error_already_set();
            nb::object d = nb::steal(dict);
            PyObject* attr = nullptr;
            if (PyDict_GetItemRef(dict, key, &attr) < 0) throw_error_already_set();
            if (attr) found = nb::steal(attr);
        }
    }
    if (found.is_valid() && PyType_HasFeature(Py_TYPE(found.ptr()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        // A function: call it with self first, as a bound method would.
        CallStack st;
        nb::object hold = nb::borrow(self);
        build(st, self.ptr(), args_, nargs_, names_, kwvalues_, nkw_, extra_);
        if (st.duplicate) multiple_values(found, st.duplicate);
        PyObject* r = call_host(found.ptr(), st.values, st.nargs, st.kwnames.ptr());
        if (!r) throw_error_already_set();
        return nb::steal(r);
    }
    if (!found.is_valid() && self.is_none()) {
        // super(cls, None) would be an unbound super object, and the lookup
        // would fail with a puzzling AttributeError: refuse the wrong self as
        // super() refuses any other.
        PyErr_Format(PyExc_TypeError,
                     "super(type, obj): obj (instance of NoneType) is not an instance or subtype of type (%s).",
                     reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name);
        throw_error_already_set();
    }
    // Anything else (a staticmethod, a property, nothing at all): super() itself.
    PyObject* sup =
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls.ptr(), self.ptr(), nullptr);
    if (!sup) throw_error_already_set();
    nb::object s = nb::steal(sup);
    return (*this)(vx::getattr(s, name));
}

}  // namespace vx
