// What can be fused, lazy de-duplication, and weighted reciprocal rank fusion.
//
// The loops run here; ids are interned with the host's hashing (exact str ids
// take a fast path) and the arithmetic is done in doubles whenever that gives
// exactly what the host's numbers would, otherwise with the host's numbers.
#include "vexo_retrieval/utils/rank_fusion.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/fusion.hpp"
#include "interop/keys.hpp"

namespace vexo_retrieval::utils {

namespace {

constexpr double kExactLimit = 9007199254740992.0;  // 2**53: ints exact as doubles

// A number that the host would add and divide exactly as a double does.
bool as_exact_double(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (std::fabs(static_cast<double>(x)) >= kExactLimit / 2) return false;
        out = static_cast<double>(x);
        return true;
    }
    return false;
}

// One distinct id: its first object (list inputs only) and its fused score.
struct Entry {
    nb::object item;
    double score;
};

// weight / (position + rank_constant) with the host's numbers: its errors too.
nb::object host_term(nb::handle weight, std::size_t position, nb::handle rank_constant) {
    nb::object p = nb::steal(PyLong_FromSize_t(position));
    if (!p.is_valid()) vx::throw_error_already_set();
    PyObject* denom = PyNumber_Add(p.ptr(), rank_constant.ptr());
    if (!denom) vx::throw_error_already_set();
    nb::object d = nb::steal(denom);
    PyObject* term = PyNumber_TrueDivide(weight.ptr(), d.ptr());
    if (!term) vx::throw_error_already_set();
    return nb::steal(term);
}

// Host sort of indices by descending score, for scores without a total order
// in doubles (NaN) or that are not doubles at all: the interpreter's own
// sorted() and range(), and what they give is checked before it is used as indices.
std::vector<std::size_t> host_order(nb::list scores) {
    const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(scores.ptr()));
    nb::object indices = vx::call1(vx::builtin("range"), nb::int_(n));
    nb::object order = vx::Call()
                           .arg(indices)
                           .kw("key", vx::getattr(scores, "__getitem__"))
                           .kw("reverse", Py_True)(vx::builtin("sorted"));
    std::vector<std::size_t> out;
    out.reserve(n);
    std::vector<bool> seen(n, false);
    vx::for_each(order, [&](nb::handle i) {
        Py_ssize_t k = PyLong_CheckExact(i.ptr()) ? PyLong_AsSsize_t(i.ptr()) : -1;
        if (k == -1) PyErr_Clear();
        if (k < 0 || static_cast<std::size_t>(k) >= n || seen[static_cast<std::size_t>(k)])
            vx::raise(PyExc_RuntimeError, "sorting the fused scores did not give each position once");
        seen[static_cast<std::size_t>(k)] = true;
        out.push_back(static_cast<std::size_t>(k));
    });
    if (out.size() != n) vx::raise(PyExc_RuntimeError, "sorting the fused scores did not give each position once");
    return out;
}

}  // namespace

nb::object weighted_reciprocal_rank(nb::handle doc_lists, nb::handle weights, nb::handle rank_constant,
                                    bool set_scores) {
    int truth = PyObject_IsTrue(doc_lists.ptr());
    if (truth < 0) vx::throw_error_already_set();
    if (!truth) return nb::list();

    Py_ssize_t list_count = PyObject_Size(doc_lists.ptr());
    if (list_count < 0) vx::throw_error_already_set();
    Py_ssize_t weight_count = PyObject_Size(weights.ptr());
    if (weight_count < 0) vx::throw_error_already_set();
    if (list_count != weight_count)
        vx::raise(vx::coded(vx::Coded::Value),
                  "Number of rank lists (" + std::to_string(list_count) + ") must equal number of weights (" +
                      std::to_string(weight_count) + "). Provide one weight per rank list and retry.");

    // zip(doc_lists, weights): read the weights as the lists are reached.
    nb::list weight_list = nb::steal<nb::list>(PySequence_List(weights.ptr()));
    if (!weight_list.is_valid()) vx::throw_error_already_set();

    double rc = 0.0;
    bool exact = as_exact_double(rank_constant.ptr(), rc);
    std::vector<double> w(static_cast<std::size_t>(PyList_GET_SIZE(weight_list.ptr())));
    for (std::size_t i = 0; exact && i < w.size(); ++i)
        exact = as_exact_double(PyList_GET_ITEM(weight_list.ptr(), static_cast<Py_ssize_t>(i)), w[i]);

    // Score pass: one entry per distinct id, in first-occurrence order. Each
    // entry holds the id's first object (for list inputs) beside its score, so
    // an occurrence touches one place.
    vx::KeyTable ids;
    std::vector<Entry> entries;
    nb::list host_score;  // scores in the host's numbers, when doubles would not be exact
    bool stable = PyList_CheckExact(doc_lists.ptr()) || PyTuple_CheckExact(doc_lists.ptr());
    if (stable) {
        // Room for every item of list inputs up front: no growth while interning.
        std::size_t total = 0;
        for (nb::handle l : nb::borrow<nb::sequence>(doc_lists))
            if (PyList_CheckExact(l.ptr()) || PyTuple_CheckExact(l.ptr())) total += static_cast<std::size_t>(Py_SIZE(l.ptr()));
        ids.reserve(total);
        entries.reserve(total);
    }
    nb::object zero = nb::float_(0.0);
    auto add_entry = [&](PyObject* item) {
        entries.push_back({item ? nb::borrow(item) : nb::object(), 0.0});
        if (!exact) host_score.append(zero);
    };

    std::size_t list_index = 0;
    vx::for_each(doc_lists, [&](nb::handle doc_list) {
        if (list_index >= static_cast<std::size_t>(PyList_GET_SIZE(weight_list.ptr()))) return;  // zip stops
        nb::object weight = nb::borrow(PyList_GET_ITEM(weight_list.ptr(), static_cast<Py_ssize_t>(list_index)));
        double wd = exact ? w[list_index] : 0.0;
        ++list_index;
        std::size_t position = 0;
        bool seq = ids.for_each_id(doc_list, [&](nb::handle item, vx::KeyTable::Result r) {
            ++position;
            if (r.inserted) add_entry(stable ? item.ptr() : nullptr);
            if (exact) {
                double denom = static_cast<double>(position) + rc;
                if (denom == 0.0) host_term(weight, position, rank_constant);  // raises the host's error
                entries[r.index].score += wd / denom;
            } else {
                nb::object term = host_term(weight, position, rank_constant);
                Py_ssize_t k = static_cast<Py_ssize_t>(r.index);
                PyObject* sum = PyNumber_InPlaceAdd(PyList_GET_ITEM(host_score.ptr(), k), term.ptr());
                if (!sum) vx::throw_error_already_set();
                PyList_SetItem(host_score.ptr(), k, sum);
            }
        });
        stable = stable && seq;
    });

    // The candidates in concatenation order: entry indices and their objects.
    std::vector<std::size_t> slot;
    std::vector<nb::object> collected;  // only for inputs that must be walked again
    if (!stable) {
        // Collect pass over the lists again (iterators may now be exhausted).
        vx::KeyTable seen;
        vx::for_each(doc_lists, [&](nb::handle doc_list) {
            seen.for_each_id(doc_list, [&](nb::handle item, vx::KeyTable::Result first_seen) {
                if (!first_seen.inserted) return;
                auto r = ids.intern(seen.key(first_seen.index));  // an id unseen by the score pass counts as 0.0
                if (r.inserted) add_entry(nullptr);
                slot.push_back(r.index);
                collected.push_back(nb::borrow(item));
            });
        });
    }
    const std::size_t n = stable ? entries.size() : slot.size();
    auto entry_of = [&](std::size_t i) -> std::size_t { return stable ? i : slot[i]; };
    auto object_of = [&](std::size_t i) -> PyObject* { return (stable ? entries[i].item : collected[i]).ptr(); };

    // Order by fused score, highest first, stable.
    std::vector<std::size_t> order;
    if (exact) {
        std::vector<double> keyed(n);
        for (std::size_t i = 0; i < n; ++i) keyed[i] = entries[entry_of(i)].score;
        if (vexo::core::any_nan(keyed)) {
            nb::list boxed;
            for (double v : keyed) boxed.append(nb::float_(v));
            order = host_order(boxed);
        } else {
            order = vexo::core::order_by_score_desc(keyed);
        }
    } else {
        nb::list keyed;
        for (std::size_t i = 0; i < n; ++i)
            keyed.append(nb::borrow(PyList_GET_ITEM(host_score.ptr(), static_cast<Py_ssize_t>(entry_of(i)))));
        order = host_order(keyed);
    }

    PyObject* result = PyList_New(static_cast<Py_ssize_t>(n));
    if (!result) vx::throw_error_already_set();
    nb::list out = nb::steal<nb::list>(result);
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), Py_NewRef(object_of(order[i])));

    if (set_scores) {
        PyObject* name = vx::intern("score");
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t e = entry_of(order[i]);
            nb::object value = exact ? nb::steal(PyFloat_FromDouble(entries[e].score))
                                     : nb::borrow(PyList_GET_ITEM(host_score.ptr(), static_cast<Py_ssize_t>(e)));
            if (!value.is_valid()) vx::throw_error_already_set();
            if (PyObject_SetAttr(object_of(order[i]), name, value.ptr()) < 0) vx::throw_error_already_set();
        }
    }
    return out;
}

nb::object concat_unique(nb::handle lists) {
    vx::KeyTable seen;
    nb::list out;
    vx::for_each(lists, [&](nb::handle list) {
        seen.for_each_id(list, [&](nb::handle item, vx::KeyTable::Result r) {
            if (r.inserted && PyList_Append(out.ptr(), item.ptr()) < 0) vx::throw_error_already_set();
        });
    });
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// unique_by_key: a lazy iterator; nothing is read until the first next().

struct UniqueIter {
    PyObject_HEAD
    PyObject* iterable;  // until the first step
    PyObject* iterator;
    PyObject* key;
    vx::KeyTable* seen;
    bool running;  // inside next(): the key, hash or == of a key may call it again
};

PyTypeObject* unique_type = nullptr;

void unique_release(UniqueIter* u) {
    Py_CLEAR(u->iterable);
    Py_CLEAR(u->iterator);
    Py_CLEAR(u->key);
    delete std::exchange(u->seen, nullptr);
}

PyObject* unique_next(PyObject* self) {
    auto* u = reinterpret_cast<UniqueIter*>(self);
    if (u->running) {
        // As a generator refuses it: from a key's own code, or from another
        // thread while a key's code has let it run.
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    u->running = true;
    struct Done {
        UniqueIter* u;
        ~Done() { u->running = false; }
    } done{u};
    try {
        if (!u->key) return nullptr;  // exhausted
        if (!u->iterator) {
            PyObject* it = PyObject_GetIter(u->iterable);
            if (!it) {
                unique_release(u);
                return nullptr;
            }
            Py_CLEAR(u->iterable);
            u->iterator = it;
            u->seen = new vx::KeyTable();
        }
        while (PyObject* item = PyIter_Next(u->iterator)) {
            nb::object held = nb::steal(item);
            nb::object key = nb::borrow(u->key);  // the key may drop our reference
            PyObject* k = PyObject_CallOneArg(key.ptr(), item);
            if (!k) vx::throw_error_already_set();
            nb::object kk = nb::steal(k);
            if (!u->seen) return nullptr;  // cleared by the collector meanwhile
            if (u->seen->intern(k).inserted) return held.release().ptr();
        }
        if (!PyErr_Occurred()) unique_release(u);
        return nullptr;
    } catch (...) {
        vx::set_python_error_from_current();
        return nullptr;
    }
}

int unique_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* u = reinterpret_cast<UniqueIter*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(u->iterable);
    Py_VISIT(u->iterator);
    Py_VISIT(u->key);
    if (u->seen) return u->seen->traverse(visit, arg);
    return 0;
}

int unique_clear(PyObject* self) {
    unique_release(reinterpret_cast<UniqueIter*>(self));
    return 0;
}

void unique_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    unique_release(reinterpret_cast<UniqueIter*>(self));
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject* get_unique_type() {
    if (unique_type) return unique_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(unique_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(unique_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(unique_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(unique_next)},
        {0, nullptr},
    };
    PyType_Spec spec = {"vexo_retrieval.utils.rank_fusion.unique_by_key_iterator", sizeof(UniqueIter), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) vx::throw_error_already_set();
    unique_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    return unique_type;
}

nb::object unique_by_key(vx::Args& a) {
    auto* u = PyObject_GC_New(UniqueIter, get_unique_type());
    if (!u) vx::throw_error_already_set();
    u->iterable = Py_NewRef(a[0].ptr());
    u->iterator = nullptr;
    u->key = Py_NewRef(a[1].ptr());
    u->seen = nullptr;
    u->running = false;
    PyObject_GC_Track(u);
    return nb::steal(reinterpret_cast<PyObject*>(u));
}

nb::object wrr(vx::Args& a) { return weighted_reciprocal_rank(a[0], a[1], a[2], vx::truthy(a[3])); }

nb::object returns_none(vx::Args&) { return nb::none(); }

}  // namespace

}  // namespace vexo_retrieval::utils

VX_MODULE("vexo_retrieval.utils.rank_fusion", false) {
    using namespace vexo_retrieval::utils;
    m.attr("__doc__") = "Weighted reciprocal rank fusion and what it can fuse.";
    nb::object typing = vx::import("typing");
    nb::object type_var = vx::getattr(typing, "TypeVar");
    nb::object hashable = vx::import_from("collections.abc", "Hashable");
    m.attr("H") = type_var("H", nb::arg("bound") = hashable);
    m.attr("T") = type_var("T");

    vx::ClassBody body("vexo_retrieval.utils.rank_fusion", "Fuseable",
                       "Anything that can be fused: a string `id` and a settable optional float `score`.");
    body.property("id", "str", returns_none, "Identity of the item.")
        .property("score", "float | None", returns_none, "float", returns_none,
                  "Score of the item, where a fused score is written.");
    nb::object fuseable = vx::make_class(body, nb::make_tuple(vx::getattr(typing, "Protocol")));
    fuseable = vx::getattr(typing, "runtime_checkable")(fuseable);
    m.attr("Fuseable") = fuseable;
    m.attr("FuseableT") = type_var("FuseableT", nb::arg("bound") = fuseable);

    vx::def(m, "unique_by_key", {"iterable", "key"}, unique_by_key,
            "Yield the elements of `iterable` whose key was not seen before, in order.");
    vx::def(m, "weighted_reciprocal_rank",
            {"doc_lists", "weights", vx::arg("rank_constant", 60), vx::arg("set_scores", false)}, wrr,
            "Fuse ranked lists by weighted reciprocal rank; the first object of each id is kept.");
}
