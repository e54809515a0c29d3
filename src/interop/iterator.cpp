// Lazy iterators of ours: a step function over a host state object, with a
// generator's rules for re-entry and for the end.
#include "interop/interop.hpp"

namespace vx {

namespace {

struct IteratorObject {
    PyObject_HEAD PyObject* state;  // null once the iterator is done
    IterStep step;
    bool running;
};

PyTypeObject* iterator_type = nullptr;

PyObject* iterator_next(PyObject* self) {
    auto* it = reinterpret_cast<IteratorObject*>(self);
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (!it->state) return nullptr;  // done
    // A step may run host code that steps another iterator of ours, level after level.
    if (out_of_stack()) return nullptr;
    it->running = true;
    nb::object state = nb::borrow(it->state);  // the step may end the iterator meanwhile
    nb::object item;
    try {
        item = it->step(state);
    } catch (...) {
        set_python_error_from_current();
        stop_iteration_to_runtime_error("generator raised StopIteration");
    }
    it->running = false;
    if (!item.is_valid()) Py_CLEAR(it->state);  // at the end, or after an error
    return item.release().ptr();
}

// close(), as a generator's: the iterator ends where it stands and lets go of
// its state; later steps find it exhausted. Refused while a step runs.
PyObject* iterator_close(PyObject* self, PyObject*) {
    auto* it = reinterpret_cast<IteratorObject*>(self);
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    Py_CLEAR(it->state);
    Py_RETURN_NONE;
}

PyMethodDef iterator_methods[] = {
    {"close", iterator_close, METH_NOARGS, "close() -> None. End the iterator: later steps find it exhausted."},
    {nullptr, nullptr, 0, nullptr},
};

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<IteratorObject*>(self)->state);
    return 0;
}

int iterator_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<IteratorObject*>(self)->state);
    return 0;
}

void iterator_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    iterator_clear(self);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject* get_iterator_type() {
    if (iterator_type) return iterator_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
        {Py_tp_methods, iterator_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {"vexo_retrieval.iterator", sizeof(IteratorObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_error_already_set();
    iterator_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    return iterator_type;
}

}  // namespace

nb::object next(nb::handle iterator) {
    if (!PyIter_Check(iterator.ptr()))
        raise(PyExc_TypeError, message("'{}' object is not an iterator", vx::getattr(iterator.type(), "__name__")));
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) throw_error_already_set();
    return nb::steal(item);
}

nb::object make_iterator(nb::handle state, IterStep step) {
    auto* it = PyObject_GC_New(IteratorObject, get_iterator_type());
    if (!it) throw_error_already_set();
    it->state = Py_NewRef(state.ptr());
    it->step = step;
    it->running = false;
    PyObject_GC_Track(it);
    return nb::steal(reinterpret_cast<PyObject*>(it));
}

}  // namespace vx
