// Interning of host objects as dictionary keys, with the host's own semantics
// (hash(), identity, then ==) and a fast path for exact str keys, whose hash is
// cached and whose equality cannot run user code.
#pragma once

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
    PyObject* key(std::size_t i) const { return keys_[i]; }
    const std::vector<PyObject*>& keys() const { return keys_; }

    // Raises the host's error when the key is unhashable or its == fails.
    Result intern(PyObject* key) {
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw_error_already_set();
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

    // Index of an equal key, or npos.
    static constexpr std::size_t npos = vexo::core::InternTable::kEmpty;
    std::size_t find(PyObject* key) const {
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw_error_already_set();
        bool failed = false;
        std::size_t r = table_.find(static_cast<std::uint64_t>(h),
                                    [&](std::size_t i) { return equal(keys_[i], key, failed); });
        if (failed) throw_error_already_set();
        return r;
    }

    int traverse(visitproc visit, void* arg) const {
        for (PyObject* k : keys_) Py_VISIT(k);
        return 0;
    }

private:
    static bool equal(PyObject* stored, PyObject* key, bool& failed) {
        if (failed) return true;  // stop probing; the caller raises
        if (stored == key) return true;
        if (PyUnicode_CheckExact(stored) && PyUnicode_CheckExact(key)) return PyUnicode_Compare(stored, key) == 0;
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
