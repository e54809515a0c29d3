// The coroutine object: drives a C++20 frame the way the host drives its own
// coroutines, so an event loop, `await`, Task and gather treat it as one.
//
// While the frame waits on a Python awaitable, the awaitable's iterator lives in
// the promise (`inner`); values it yields go to the caller unchanged (futures
// included), its result or error resumes the frame. send/throw/close forward to
// it, so cancellation reaches the awaited code.
#include "interop/interop.hpp"

namespace vx {

namespace {

enum class State : unsigned char { Created, Suspended, Running, Done };

struct CoroObject {
    PyObject_HEAD
    Coro::handle_type h;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    State state;
};

PyTypeObject* coro_type = nullptr;

// The iterator that `await obj` would drive, or a TypeError as `await` gives it.
PyObject* awaitable_iter(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || t == coro_type) return Py_NewRef(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
        return nullptr;
    }
    PyObject* res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res)) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

PyObject* take(PyObject*& slot) {
    PyObject* v = slot;
    slot = nullptr;
    return v;
}

// Resumes the frame and reports where it stopped: at its next await (its
// yielded value in *result) or at its end (its return value, or an error set).
PySendResult run(CoroObject* c, PyObject** result) {
    c->state = State::Running;
    c->h.resume();
    Coro::promise_type& p = c->h.promise();
    if (!c->h.done()) {
        c->state = State::Suspended;
        *result = take(p.yielded);
        return PYGEN_NEXT;
    }
    std::exception_ptr error = std::move(p.error);
    nb::object value = std::move(p.result);
    Coro::handle_type h = std::exchange(c->h, {});
    c->state = State::Done;
    h.destroy();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_python_error_from_current();
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // A StopIteration must not end the coroutine silently.
            PyObject* exc = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject* rt = PyErr_GetRaisedException();
            PyException_SetCause(rt, Py_NewRef(exc));
            PyException_SetContext(rt, exc);
            PyErr_SetRaisedException(rt);
        }
        *result = nullptr;
        return PYGEN_ERROR;
    }
    *result = value.is_valid() ? value.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Delivers the outcome of the awaited iterator's step to the frame.
PySendResult deliver(CoroObject* c, PySendResult inner_status, PyObject* inner_value, PyObject** result) {
    Coro::promise_type& p = c->h.promise();
    if (inner_status == PYGEN_NEXT) {
        c->state = State::Suspended;
        *result = inner_value;
        return PYGEN_NEXT;
    }
    Py_CLEAR(p.inner);
    if (inner_status == PYGEN_RETURN)
        p.sent_value = inner_value;
    else
        p.sent_error = PyErr_GetRaisedException();
    return run(c, result);
}

bool check_usable(CoroObject* c) {
    if (c->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (c->state == State::Done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

PySendResult coro_send(PyObject* self, PyObject* arg, PyObject** result) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (!check_usable(c)) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    if (c->state == State::Created) {
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            *result = nullptr;
            return PYGEN_ERROR;
        }
        return run(c, result);
    }
    c->state = State::Running;
    PyObject* v = nullptr;
    PySendResult st = PyIter_Send(c->h.promise().inner, arg, &v);
    return deliver(c, st, v, result);
}

// Converts a send outcome into the conventions of send()/__next__.
PyObject* finish_send(PySendResult st, PyObject* v, bool as_iternext) {
    if (st == PYGEN_NEXT) return v;
    if (st == PYGEN_ERROR) return nullptr;
    if (v == Py_None && as_iternext) {
        Py_DECREF(v);
        return nullptr;  // plain exhaustion: StopIteration with value None
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, v);
    Py_DECREF(v);
    if (stop) PyErr_SetRaisedException(stop);
    return nullptr;
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* v = nullptr;
    PySendResult st = coro_send(self, Py_None, &v);
    return finish_send(st, v, true);
}

PyObject* coro_send_method(PyObject* self, PyObject* arg) {
    PyObject* v = nullptr;
    PySendResult st = coro_send(self, arg, &v);
    return finish_send(st, v, false);
}

void destroy_frame(CoroObject* c) {
    if (c->h) {
        Coro::handle_type h = std::exchange(c->h, {});
        h.destroy();
    }
    c->state = State::Done;
}

// Throws `exc` (an instance) into the coroutine at its current await.
PySendResult throw_into(CoroObject* c, PyObject* exc, PyObject** result) {
    if (c->state == State::Created) {
        destroy_frame(c);
        PyErr_SetRaisedException(Py_NewRef(exc));
        *result = nullptr;
        return PYGEN_ERROR;
    }
    c->state = State::Running;
    Coro::promise_type& p = c->h.promise();
    PyObject* inner = p.inner;
    bool closing = PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit);
    PyObject* meth = nullptr;
    if (!closing && PyObject_GetOptionalAttr(inner, intern("throw"), &meth) < 0) return deliver(c, PYGEN_ERROR, nullptr, result);
    if (closing) {
        PyObject* closer = nullptr;
        if (PyObject_GetOptionalAttr(inner, intern("close"), &closer) < 0) return deliver(c, PYGEN_ERROR, nullptr, result);
        if (closer) {
            PyObject* r = PyObject_CallNoArgs(closer);
            Py_DECREF(closer);
            if (!r) return deliver(c, PYGEN_ERROR, nullptr, result);
            Py_DECREF(r);
        }
    }
    if (!meth) {
        // The awaited object cannot take it: raise it at the frame's await.
        PyErr_SetRaisedException(Py_NewRef(exc));
        return deliver(c, PYGEN_ERROR, nullptr, result);
    }
    PyObject* v = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (v) return deliver(c, PYGEN_NEXT, v, result);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = PyErr_GetRaisedException();
        PyObject* value = PyObject_GetAttr(stop, intern("value"));
        Py_DECREF(stop);
        if (!value) return deliver(c, PYGEN_ERROR, nullptr, result);
        return deliver(c, PYGEN_RETURN, value, result);
    }
    return deliver(c, PYGEN_ERROR, nullptr, result);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    if (!check_usable(c)) {
        if (c->state != State::Done) return nullptr;
        // Like a finished Python coroutine: the thrown exception comes straight back.
        PyErr_Clear();
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        exc = PyTuple_Check(val) ? PyObject_Call(typ, val, nullptr)
              : val == Py_None   ? PyObject_CallNoArgs(typ)
              : PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1 ? Py_NewRef(val)
                                                                                     : PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "calling the exception type did not return an exception");
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (nargs > 2 && args[2] != Py_None) PyException_SetTraceback(exc, args[2]);
    if (c->state == State::Done) {
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    PyObject* v = nullptr;
    PySendResult st = throw_into(c, exc, &v);
    Py_DECREF(exc);
    return finish_send(st, v, false);
}

// Closes the awaited object, then destroys the frame (its destructors run).
int close_coroutine(CoroObject* c) {
    if (c->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return -1;
    }
    int status = 0;
    if (c->state == State::Suspended) {
        PyObject* inner = c->h.promise().inner;
        PyObject* closer = nullptr;
        if (inner && PyObject_GetOptionalAttr(inner, intern("close"), &closer) < 0) status = -1;
        if (closer) {
            PyObject* r = PyObject_CallNoArgs(closer);
            Py_DECREF(closer);
            if (!r) status = -1;
            Py_XDECREF(r);
        }
    }
    PyObject* pending = status < 0 ? PyErr_GetRaisedException() : nullptr;
    destroy_frame(c);
    if (pending) PyErr_SetRaisedException(pending);
    return status;
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (close_coroutine(reinterpret_cast<CoroObject*>(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->state == State::Done) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (c->state == State::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
    }
    if (close_coroutine(c) < 0) PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(Py_TYPE(self));
    if (c->h) {
        Coro::promise_type& p = c->h.promise();
        Py_VISIT(p.inner);
        Py_VISIT(p.yielded);
        Py_VISIT(p.sent_value);
        Py_VISIT(p.sent_error);
        if (p.result.is_valid()) Py_VISIT(p.result.ptr());
    }
    return 0;
}

int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->state != State::Running) destroy_frame(c);
    return 0;
}

void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (c->state != State::Done) {
        // Still holding a frame: finalize (close it) as the host would.
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
        destroy_frame(c);
    }
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_repr(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", c->qualname, self);
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == State::Running);
}

PyObject* get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject* inner = c->h && c->state == State::Suspended ? c->h.promise().inner : nullptr;
    return Py_NewRef(inner ? inner : Py_None);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->qualname); }

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* get_coro_type() {
    if (coro_type) return coro_type;
    PyMemberDef members[] = {
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_send)},
        {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
        {Py_tp_getset, coro_getset},
        {Py_tp_methods, coro_methods},
        {Py_tp_members, members},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "vexo_retrieval.coroutine",
        sizeof(CoroObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_error_already_set();
    coro_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    return coro_type;
}

}  // namespace

Coro::promise_type::~promise_type() {
    Py_XDECREF(inner);
    Py_XDECREF(yielded);
    Py_XDECREF(sent_value);
    Py_XDECREF(sent_error);
}

Coro::Awaiter Coro::promise_type::await_transform(nb::handle awaitable) {
    PyObject* it = awaitable_iter(awaitable.ptr());
    if (!it) throw_error_already_set();
    return Awaiter{this, it};
}

bool Coro::Awaiter::await_suspend(handle_type) noexcept {
    // Step the awaited object once here: if it finishes at once, the frame goes
    // on without a trip through the event loop.
    PyObject* v = nullptr;
    PySendResult st = PyIter_Send(iter, Py_None, &v);
    if (st == PYGEN_NEXT) {
        promise->inner = iter;
        promise->yielded = v;
        return true;
    }
    Py_DECREF(iter);
    if (st == PYGEN_RETURN)
        promise->sent_value = v;
    else
        promise->sent_error = PyErr_GetRaisedException();
    return false;
}

nb::object Coro::Awaiter::await_resume() {
    if (promise->sent_error) {
        PyErr_SetRaisedException(take(promise->sent_error));
        throw nb::python_error();
    }
    return nb::steal(take(promise->sent_value));
}

nb::object make_coroutine(Coro coro, nb::handle name, nb::handle qualname) {
    PyTypeObject* tp = get_coro_type();
    auto* c = PyObject_GC_New(CoroObject, tp);
    if (!c) throw_error_already_set();
    c->h = coro.release();
    c->name = Py_NewRef(name.ptr());
    c->qualname = Py_NewRef(qualname.ptr());
    c->weakrefs = nullptr;
    c->state = State::Created;
    PyObject_GC_Track(c);
    return nb::steal(reinterpret_cast<PyObject*>(c));
}

}  // namespace vx
