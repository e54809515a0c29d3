// C++ values kept by host objects: a holder the collector sees through, which
// copy and pickle make again by its recipe instead of failing on the C++ value.
#include "interop/interop.hpp"

namespace vx {

namespace {

struct HeldObject {
    PyObject_HEAD void* value;
    void (*destroy)(void*) noexcept;
    const void* tag;
    PyObject* recipe;  // (rebuild, args); null once cleared by the collector
};

PyTypeObject* held_type = nullptr;

PyObject* held_reduce(PyObject* self, PyObject*) {
    PyObject* recipe = reinterpret_cast<HeldObject*>(self)->recipe;
    if (!recipe) {
        PyErr_SetString(PyExc_TypeError, "this kept value can no longer be copied");
        return nullptr;
    }
    return Py_NewRef(recipe);
}

PyMethodDef held_methods[] = {
    {"__reduce__", held_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int held_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<HeldObject*>(self)->recipe);
    return 0;
}

int held_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<HeldObject*>(self)->recipe);
    return 0;
}

void held_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    held_clear(self);
    auto* h = reinterpret_cast<HeldObject*>(self);
    h->destroy(h->value);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject* get_held_type() {
    if (held_type) return held_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(held_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(held_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(held_clear)},
        {Py_tp_methods, held_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {"vexo_retrieval.held", sizeof(HeldObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_error_already_set();
    held_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    return held_type;
}

}  // namespace

namespace detail {

nb::object hold(void* value, void (*destroy)(void*) noexcept, const void* tag, nb::handle rebuild, nb::handle args) {
    // Owned from here on, whatever happens.
    std::unique_ptr<void, void (*)(void*) noexcept> owned(value, destroy);
    if (!PyTuple_Check(args.ptr())) raise(PyExc_TypeError, "the arguments of a recipe must be a tuple");
    nb::object recipe = nb::make_tuple(rebuild, args);
    auto* h = PyObject_GC_New(HeldObject, get_held_type());
    if (!h) throw_error_already_set();
    h->value = owned.release();
    h->destroy = destroy;
    h->tag = tag;
    h->recipe = recipe.release().ptr();
    PyObject_GC_Track(h);
    return nb::steal(reinterpret_cast<PyObject*>(h));
}

void* held(nb::handle holder, const void* tag) noexcept {
    if (!held_type || Py_TYPE(holder.ptr()) != held_type) return nullptr;
    auto* h = reinterpret_cast<HeldObject*>(holder.ptr());
    return h->tag == tag ? h->value : nullptr;
}

}  // namespace detail

}  // namespace vx
