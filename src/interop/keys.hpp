// Interning of host objects as dictionary keys, with the host's own semantics
// (hash(), identity, then ==) and a fast path for exact str keys, whose hash is
// cached and whose equality cannot run user code.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/intern_table.hpp"
#include "interop/interop.hpp"

namespace vx {

class KeyTable {
public:
    struct Result {
        std::size_t index;
        bool inserted;
    };

    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() {
        for (PyObject* k : keys_) Py_DECREF(k);
    }

    std::size_t size() const { return keys_.size(); }
    void reserve(std::size_t expected) { table_.reserve(expected); }
    PyObject* key(std::size_t i) const { return keys_[i]; }

    // Raises the host's error when the key is unhashable or its == fails.
    Result intern(PyObject* key) {
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw_error_already_set();
        return intern(key, h);
    }

    // The same, for a key whose hash() is known.
    Result intern(PyObject* key, Py_hash_t h) {
        bool failed = false;
        auto r = table_.find_or_insert(static_cast<std::uint64_t>(h),
                                       [&](std::size_t i) { return equal(keys_[i], key, failed); });
        if (failed) {
            // The slot was not taken: the error came from a comparison before insertion.
            throw_error_already_set();
        }
        if (r.inserted) keys_.push_back(Py_NewRef(key));
        return {r.index, r.inserted};
    }

    // Index of an equal key whose hash() is `h`, or npos.
    static constexpr std::size_t npos = vexo::core::InternTable::kEmpty;
    std::size_t find(PyObject* key, Py_hash_t h) const {
        bool failed = false;
        std::size_t r =
            table_.find(static_cast<std::uint64_t>(h), [&](std::size_t i) { return equal(keys_[i], key, failed); });
        if (failed) throw_error_already_set();
        return r;
    }

    // Interns the `id` of each item of an iterable, in order, and calls
    // f(item, result) for each. Exact lists and tuples are read in small batches
    // so that the loads of items, ids and table slots overlap instead of
    // waiting one after another; other iterables are read item by item.
    // Returns true when the iterable was an exact list or tuple.
    template <class F>
    bool for_each_id(nb::handle iterable, F&& f) {
        PyObject* name = intern_name();
        PyObject* seq = iterable.ptr();
        if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) {
            for_each(iterable, [&](nb::handle item) {
                PyObject* id = PyObject_GetAttr(item.ptr(), name);
                if (!id) throw_error_already_set();
                nb::object held = nb::steal(id);
                f(item, intern(id));
            });
            return false;
        }
        nb::object hold = nb::borrow(seq);
        bool list = PyList_CheckExact(seq);
        Batch b;
        for (Py_ssize_t start = 0;; start += b.n) {
            b.release();
            Py_ssize_t size = list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);  // may change under us
            if (start >= size) break;
            Py_ssize_t n = std::min<Py_ssize_t>(Batch::kSize, size - start);
            PyObject** src = list ? &PyList_GET_ITEM(seq, start) : &PyTuple_GET_ITEM(seq, start);
            for (Py_ssize_t j = 0; j < n; ++j) __builtin_prefetch(src[j]);
            for (Py_ssize_t j = 0; j < n; ++j) b.items[j] = Py_NewRef(src[j]);
            b.n = n;
            // Reading an id may run host code: from here on only our own references are used.
            for (Py_ssize_t j = 0; j < n; ++j) {
                b.ids[j] = PyObject_GetAttr(b.items[j], name);
                if (!b.ids[j]) throw_error_already_set();
                __builtin_prefetch(b.ids[j]);
            }
            for (Py_ssize_t j = 0; j < n; ++j) {
                b.hashes[j] = PyObject_Hash(b.ids[j]);
                if (b.hashes[j] == -1) throw_error_already_set();
                table_.prefetch(static_cast<std::uint64_t>(b.hashes[j]));
            }
            for (Py_ssize_t j = 0; j < n; ++j) f(nb::handle(b.items[j]), intern(b.ids[j], b.hashes[j]));
        }
        return true;
    }

    int traverse(visitproc visit, void* arg) const {
        for (PyObject* k : keys_) Py_VISIT(k);
        return 0;
    }

private:
    struct Batch {
        static constexpr Py_ssize_t kSize = 16;
        PyObject* items[kSize];
        PyObject* ids[kSize] = {};
        Py_hash_t hashes[kSize];
        Py_ssize_t n = 0;
        void release() {
            for (Py_ssize_t j = 0; j < n; ++j) {
                Py_DECREF(items[j]);
                Py_CLEAR(ids[j]);
            }
            n = 0;
        }
        ~Batch() { release(); }
    };

    static PyObject* intern_name() {
        static PyObject* name = vx::intern("id");
        return name;
    }

    static bool equal(PyObject* stored, PyObject* key, bool& failed) {
        if (failed) return true;  // stop probing; the caller raises
        if (stored == key) return true;
        if (PyUnicode_CheckExact(stored) && PyUnicode_CheckExact(key)) {
            // Exact strs with equal hashes: equal when their code points are.
            Py_ssize_t len = PyUnicode_GET_LENGTH(stored);
            int kind = PyUnicode_KIND(stored);
            return len == PyUnicode_GET_LENGTH(key) && kind == PyUnicode_KIND(key) &&
                   std::memcmp(PyUnicode_DATA(stored), PyUnicode_DATA(key), static_cast<std::size_t>(len) * kind) == 0;
        }
        // The comparison may run host code that drops the last other reference.
        Py_INCREF(stored);
        int r = PyObject_RichCompareBool(stored, key, Py_EQ);
        Py_DECREF(stored);
        if (r < 0) {
            failed = true;
            return true;
        }
        return r == 1;
    }

    vexo::core::InternTable table_;
    std::vector<PyObject*> keys_;
};

}  // namespace vx
