// Host operations that module code needs beyond nanobind's own helpers, each
// raising the host's error as a C++ exception.
#include <string>

#include "interop/interop.hpp"

namespace vx {

nb::object getattr(nb::handle obj, Name name, nb::handle fallback) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), intern(name), &value) < 0) throw_error_already_set();
    return value ? nb::steal(value) : nb::borrow(fallback);
}

nb::object getattr(nb::handle obj, nb::handle name, nb::handle fallback) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value) < 0) throw_error_already_set();
    return value ? nb::steal(value) : nb::borrow(fallback);
}

namespace {

bool gives_instances_a_dict(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0;
}

}  // namespace

nb::object InstanceAttr::read(nb::handle obj, nb::handle fallback) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    PyObject* name = intern(name_);
    bool leaves = type == type_ && version_ != 0 && cpython::type_version(type) == version_;
    if (!leaves) {
        type_ = nullptr;
        version_ = 0;
        static PyObject* object_getattribute = cpython::type_lookup(&PyBaseObject_Type, intern("__getattribute__"));
        nb::object getattribute = nb::steal(cpython::type_lookup(type, intern("__getattribute__")));
        nb::object in_class = nb::steal(cpython::type_lookup(type, name));
        leaves = gives_instances_a_dict(type) && getattribute.is(object_getattribute) &&
                 (!in_class.is_valid() || !Py_TYPE(in_class.ptr())->tp_descr_set);
        // Kept only while the class holds nothing under the name: what it holds
        // may become a data descriptor without a new version of the class (its
        // own class gains __set__, or it is given another class).
        if (leaves && !in_class.is_valid()) {
            type_ = type;
            version_ = cpython::type_version(type);  // 0 (none to rely on): the next read looks again
        }
    }
    if (leaves) {
        nb::object dict = instance_dict(obj);
        PyObject* value = nullptr;
        if (dict.is_valid() && PyDict_GetItemRef(dict.ptr(), name, &value) < 0) throw_error_already_set();
        if (value) return nb::steal(value);
    }
    return fallback.is_valid() ? getattr(obj, name_, fallback) : getattr(obj, name_);
}

nb::object instance_dict(nb::handle obj) {
    if (!gives_instances_a_dict(Py_TYPE(obj.ptr()))) return nb::object();
    nb::object dict = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!dict.is_valid()) throw_error_already_set();
    return dict;
}

nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) return nb::borrow<nb::dict>(mapping).get(key, fallback);
    return Call().arg(key).arg(fallback).method(mapping, "get");
}

nb::object pop(nb::handle dict, nb::handle key) {
    if (!PyDict_CheckExact(dict.ptr())) return Call().arg(key).arg(nb::none()).method(dict, "pop");
    PyObject* value = nullptr;
    if (PyDict_Pop(dict.ptr(), key.ptr(), &value) < 0) throw_error_already_set();
    return value ? nb::steal(value) : nb::none();
}

nb::dict kwargs_of(nb::handle value) {
    if (PyDict_CheckExact(value.ptr())) return nb::borrow<nb::dict>(value);
    if (!PyDict_Check(value.ptr())) {
        PyObject* keys = nullptr;
        if (PyObject_GetOptionalAttr(value.ptr(), intern("keys"), &keys) < 0) throw_error_already_set();
        if (!keys) {
            PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                         Py_TYPE(value.ptr())->tp_name);
            throw_error_already_set();
        }
        Py_DECREF(keys);
    }
    nb::dict out = vx::new_dict();
    if (PyDict_Merge(out.ptr(), value.ptr(), 1) < 0) throw_error_already_set();
    return out;
}

nb::str format(nb::handle value, const char* spec) {
    PyObject* r = PyObject_Format(value.ptr(), nb::str(spec).ptr());
    if (!r) throw_error_already_set();
    return nb::steal<nb::str>(r);
}

nb::int_ index(nb::handle value) {
    PyObject* r = PyNumber_Index(value.ptr());
    if (!r) throw_error_already_set();
    return nb::steal<nb::int_>(r);
}

std::optional<long long> small_int(nb::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) {  // cannot happen for an exact int; never leave it set
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::vector<nb::object> unpack(nb::handle value, std::size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw_error_already_set();
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> out;
    // One item more than wanted tells "too many" from "exactly n".
    while (out.size() <= n) {
        PyObject* x = PyIter_Next(it);
        if (!x) break;
        out.push_back(nb::steal(x));
    }
    if (PyErr_Occurred()) throw_error_already_set();
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    if (out.size() > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    return out;
}

nb::str substring(nb::handle text, std::size_t begin, std::size_t n) {
    PyObject* r = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(begin + n));
    if (!r) throw_error_already_set();
    return nb::steal<nb::str>(r);
}

Py_ssize_t find(nb::handle text, nb::handle sub, Py_ssize_t start, Py_ssize_t end) {
    const Py_ssize_t at = PyUnicode_Find(text.ptr(), sub.ptr(), start, end, 1);
    if (at == -2) throw_error_already_set();
    return at;
}

nb::dict new_dict() {
    PyObject* r = PyDict_New();
    if (!r) throw_error_already_set();
    return nb::steal<nb::dict>(r);
}

nb::list new_list() {
    PyObject* r = PyList_New(0);
    if (!r) throw_error_already_set();
    return nb::steal<nb::list>(r);
}

nb::set new_set() {
    PyObject* r = PySet_New(nullptr);
    if (!r) throw_error_already_set();
    return nb::steal<nb::set>(r);
}

nb::str new_str(std::size_t size, Py_UCS4 maxchar) {
    PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(size), maxchar);
    if (!r) throw_error_already_set();
    return nb::steal<nb::str>(r);
}

void append_code_points(nb::handle text, std::u32string& out) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) raise(PyExc_TypeError, "expected a str");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) out[at + static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
}

template <class C>
nb::str str_from_units(const C* data, std::size_t n) {
    constexpr int kind = sizeof(C) == 1   ? PyUnicode_1BYTE_KIND
                         : sizeof(C) == 2 ? PyUnicode_2BYTE_KIND
                                          : PyUnicode_4BYTE_KIND;
    PyObject* r = PyUnicode_FromKindAndData(kind, data, static_cast<Py_ssize_t>(n));
    if (!r) throw_error_already_set();
    return nb::steal<nb::str>(r);
}
template nb::str str_from_units(const Py_UCS1*, std::size_t);
template nb::str str_from_units(const Py_UCS2*, std::size_t);
template nb::str str_from_units(const Py_UCS4*, std::size_t);

nb::str str_from_code_points(std::u32string_view text) {
    static_assert(sizeof(char32_t) == sizeof(Py_UCS4));
    return str_from_units(reinterpret_cast<const Py_UCS4*>(text.data()), text.size());
}

nb::object replace(nb::handle text, nb::handle old, nb::handle new_text) {
    if (!PyUnicode_CheckExact(text.ptr())) return Call().arg(old).arg(new_text).method(text, "replace");
    PyObject* r = PyUnicode_Replace(text.ptr(), old.ptr(), new_text.ptr(), -1);
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

bool has_non_space(nb::handle str) {
    PyObject* s = str.ptr();
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

bool strips_to_nothing(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return !has_non_space(value);
    return !truthy(Call().method(value, "strip"));
}

nb::object masked(nb::handle text, nb::handle secret, nb::handle mask) {
    if (!PyUnicode_Check(secret.ptr()) || strips_to_nothing(secret) || !contains(text, secret)) return nb::borrow(text);
    return replace(text, secret, mask);
}

std::string utf8(nb::handle text) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!data) throw_error_already_set();
    return {data, static_cast<std::size_t>(n)};
}

nb::list to_list(nb::handle iterable) {
    PyObject* r = PySequence_List(iterable.ptr());
    if (!r) throw_error_already_set();
    return nb::steal<nb::list>(r);
}

nb::dict copy_dict(nb::handle dict) {
    PyObject* r = PyDict_Copy(dict.ptr());
    if (!r) throw_error_already_set();
    return nb::steal<nb::dict>(r);
}

nb::object true_divide(nb::handle a, nb::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

bool is_positive_int(nb::handle value, Bools bools) {
    if (!PyLong_Check(value.ptr())) return false;
    if (bools == Bools::Refused && PyBool_Check(value.ptr())) return false;
    return !compare(value, nb::int_(0), Py_LE);
}

Buffer::Buffer(nb::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0) throw_error_already_set();
}

}  // namespace vx
