// The coroutine object: drives a C++20 frame the way the host drives its own
// coroutines, so an event loop, `await`, Task and gather treat it as one.
//
// While the frame waits on a Python awaitable, the awaitable's iterator lives in
// the promise (`inner`); values it yields go to the caller unchanged (futures
// included), its result or error resumes the frame. send/throw/close forward to
// it, so cancellation reaches the awaited code.
//
// Re-entry is refused as the host refuses it: while the frame runs, or while
// send/throw/close is inside the awaited object, the coroutine counts as
// running. The frame is destroyed only after the state says so, so code that
// its destructors run finds a finished coroutine.
#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "interop/interop.hpp"

namespace vx {

// The collector's view of a frame's vx::Local variables.
int visit_locals(const Coro::promise_type& p, visitproc visit, void* arg);

namespace {

enum class State : unsigned char { Created, Suspended, Running, Done };

struct CoroObject {
    PyObject_HEAD Coro::handle_type h;
    PyObject* name;
    PyObject* qualname;
    PyObject* origin;  // cr_origin: set only while the host tracks coroutine origins
    PyObject* frame;   // cr_frame, made when first asked for while the coroutine is unfinished
    PyObject* weakrefs;
    State state;
};

PyTypeObject* coro_type = nullptr;

// Names the slots use, made with the type, so no slot has to make them.
PyObject* str_close = nullptr;
PyObject* str_throw = nullptr;
PyObject* str_value = nullptr;
PyObject* str_warnings = nullptr;
PyObject* str_warn_unawaited = nullptr;

// The getter behind a native coroutine's cr_await, called directly: it runs on
// every await of a native coroutine.
getter native_cr_await = nullptr;

// The frame being resumed on this thread, where new vx::Local variables are listed.
thread_local Coro::promise_type* running_frame = nullptr;

// ---------------------------------------------------------------------------
// Recursion: each level of driving (send, throw or close of one coroutine
// into the object it awaits, which may be another of ours) counts against the
// interpreter's C recursion budget, weighted by the stack a level takes, as the
// interpreter weights its own frames. The stack left is checked as well, for
// threads whose stack is smaller than the budget assumes.

constexpr std::size_t kStackReserve = 128 * 1024;  // kept for unwinding and error handling

struct StackFloor {
    std::uintptr_t base = 0;   // the lowest address of the thread's stack
    std::uintptr_t floor = 0;  // below this address a level is refused
    bool known = false;
};
thread_local StackFloor stack_floor;

}  // namespace

bool stack_exhausted() noexcept {
    StackFloor& s = stack_floor;
    if (!s.known) {
        s.known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0 && size > 0) {
                s.base = reinterpret_cast<std::uintptr_t>(base);
                s.floor = s.base + std::min(kStackReserve, size / 4);
            }
            pthread_attr_destroy(&attr);
        }
    }
    // A frame outside the thread's stack (code run on a stack of its own) is not judged.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= s.base && here < s.floor;
}

bool out_of_stack() noexcept {
    if (!stack_exhausted()) return false;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return true;
}

namespace {

// Enters one level: the thread's state, to leave the level by; null with
// RecursionError set when the budget or the stack is spent.
PyThreadState* enter_level() noexcept {
    PyThreadState* ts = PyThreadState_Get();
    if (cpython::c_budget_left(ts) < kUnitsPerLevel || stack_exhausted()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while awaiting");
        return nullptr;
    }
    cpython::spend_c_budget(ts, kUnitsPerLevel);
    return ts;
}

void leave_level(PyThreadState* ts) noexcept { cpython::refund_c_budget(ts, kUnitsPerLevel); }

// ---------------------------------------------------------------------------

}  // namespace

PyObject* awaitable_iter(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == coro_type) {
        if (reinterpret_cast<CoroObject*>(o)->state == State::Suspended) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (PyCoro_CheckExact(o)) {
        PyObject* awaited = native_cr_await(o, nullptr);
        if (!awaited) return nullptr;
        bool busy = awaited != Py_None;
        Py_DECREF(awaited);
        if (busy) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (cpython::is_iterable_coroutine(o)) return Py_NewRef(o);
    unaryfunc get = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!get) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
        return nullptr;
    }
    PyObject* res = get(o);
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

namespace {

PyObject* take(PyObject*& slot) {
    PyObject* v = slot;
    slot = nullptr;
    return v;
}

// Marks the coroutine finished, then destroys its frame: destructors that run
// host code (and reach this coroutine) find it finished, not half torn down.
void destroy_frame(CoroObject* c) noexcept {
    c->state = State::Done;
    if (Coro::handle_type h = std::exchange(c->h, {})) h.destroy();
    Py_CLEAR(c->frame);
}

// Resumes the frame and reports where it stopped: at its next await (its
// yielded value in *result) or at its end (its return value, or an error set).
PySendResult run(CoroObject* c, PyObject** result) {
    c->state = State::Running;
    Coro::promise_type* outer = std::exchange(running_frame, &c->h.promise());
    c->h.resume();
    running_frame = outer;
    Coro::promise_type& p = c->h.promise();
    if (!c->h.done()) {
        c->state = State::Suspended;
        *result = take(p.yielded);
        return PYGEN_NEXT;
    }
    std::exception_ptr error = std::move(p.error);
    nb::object value = std::move(p.result);
    destroy_frame(c);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_python_error_from_current();
        }
        stop_iteration_to_runtime_error("coroutine raised StopIteration");
        *result = nullptr;
        return PYGEN_ERROR;
    }
    *result = value.is_valid() ? value.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Delivers the outcome of the awaited iterator's step to the frame. The
// coroutine is marked running by the caller.
PySendResult deliver(CoroObject* c, PySendResult inner_status, PyObject* inner_value, PyObject** result) {
    Coro::promise_type& p = c->h.promise();
    if (inner_status == PYGEN_NEXT) {
        c->state = State::Suspended;
        *result = inner_value;
        return PYGEN_NEXT;
    }
    if (inner_status == PYGEN_RETURN) p.sent_value = inner_value;
    else p.sent_error = PyErr_GetRaisedException();
    Py_CLEAR(p.inner);  // may run host code: the coroutine still counts as running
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
    *result = nullptr;
    if (!check_usable(c)) return PYGEN_ERROR;
    if (c->state == State::Created && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    PyThreadState* ts = enter_level();
    if (!ts) {
        // Too deep to start: as the host's own coroutine, it ends with the error.
        if (c->state == State::Created) destroy_frame(c);
        return PYGEN_ERROR;
    }
    Py_INCREF(self);
    PySendResult st;
    if (c->state == State::Created) {
        st = run(c, result);
    } else {
        c->state = State::Running;
        PyObject* v = nullptr;
        PySendResult inner = PyIter_Send(c->h.promise().inner, arg, &v);
        st = deliver(c, inner, v, result);
    }
    leave_level(ts);
    Py_DECREF(self);
    return st;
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
    // Held aside while the result goes: its deallocation may run host code
    // that clears or replaces an error left set (the host's own under
    // allocation failure), and this call would then fail with none set.
    PyObject* failed = stop ? nullptr : PyErr_GetRaisedException();
    Py_DECREF(v);
    PyErr_SetRaisedException(stop ? stop : failed);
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

// Calls obj.close() when it has one; -1 with the error set when it fails.
int close_iter(PyObject* obj) {
    PyObject* closer = nullptr;
    if (PyObject_GetOptionalAttr(obj, str_close, &closer) < 0) return -1;
    if (!closer) return 0;
    PyObject* r = PyObject_CallNoArgs(closer);
    Py_DECREF(closer);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Throws `exc` (an instance) into a suspended coroutine at its current await.
// The coroutine is marked running by the caller.
PySendResult throw_into(CoroObject* c, PyObject* exc, PyObject** result) {
    PyObject* inner = c->h.promise().inner;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // As `await` does: the awaited object is closed, then the exit is raised at the await.
        if (close_iter(inner) < 0) return deliver(c, PYGEN_ERROR, nullptr, result);
        PyErr_SetRaisedException(Py_NewRef(exc));
        return deliver(c, PYGEN_ERROR, nullptr, result);
    }
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttr(inner, str_throw, &meth) < 0) return deliver(c, PYGEN_ERROR, nullptr, result);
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
        PyObject* value = PyObject_GetAttr(stop, str_value);
        Py_DECREF(stop);
        if (!value) return deliver(c, PYGEN_ERROR, nullptr, result);
        return deliver(c, PYGEN_RETURN, value, result);
    }
    return deliver(c, PYGEN_ERROR, nullptr, result);
}

// The exception instance of throw(typ[, val[, tb]]), or null with an error set.
PyObject* thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        exc = PyTuple_Check(val)                                                     ? PyObject_Call(typ, val, nullptr)
              : val == Py_None                                                       ? PyObject_CallNoArgs(typ)
              : PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1 ? Py_NewRef(val)
                                                                                     : PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            Py_DECREF(exc);
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc)->tp_name);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument, got 0");
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject* exc = thrown_exception(args[0], nargs > 1 ? args[1] : Py_None, nargs > 2 ? args[2] : Py_None);
    if (!exc) return nullptr;
    if (!check_usable(c)) {
        Py_DECREF(exc);
        return nullptr;
    }
    if (c->state == State::Created) {
        // Raised before the first statement: the coroutine ends with it.
        destroy_frame(c);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    PyThreadState* ts = enter_level();
    if (!ts) {
        Py_DECREF(exc);
        return nullptr;
    }
    Py_INCREF(self);
    c->state = State::Running;
    PyObject* v = nullptr;
    PySendResult st = throw_into(c, exc, &v);
    Py_DECREF(exc);
    leave_level(ts);
    Py_DECREF(self);
    return finish_send(st, v, false);
}

// Closes the awaited object, then destroys the frame (its destructors run,
// catch blocks do not). The frame is destroyed even when closing fails.
int close_coroutine(CoroObject* c) {
    if (c->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return -1;
    }
    int status = 0;
    if (c->state == State::Suspended) {
        if (PyThreadState* ts = enter_level(); !ts) {
            status = -1;
        } else {
            c->state = State::Running;
            status = close_iter(c->h.promise().inner);
            c->state = State::Suspended;
            leave_level(ts);
        }
    }
    PyObject* pending = status < 0 ? PyErr_GetRaisedException() : nullptr;
    destroy_frame(c);
    if (pending) PyErr_SetRaisedException(pending);
    return status;
}

// What the frame's teardown fails with (an __aexit__ that raises) reaches the
// caller, as close() of the host's own coroutine raises it; after a failure of
// the close itself it is reported as unraisable.
PyObject* coro_close(PyObject* self, PyObject*) {
    Py_INCREF(self);
    PyObject* failure = nullptr;
    PyObject** outer = std::exchange(close_failure, &failure);
    int status = close_coroutine(reinterpret_cast<CoroObject*>(self));
    close_failure = outer;
    if (failure) {
        if (status < 0) {
            PyObject* pending = PyErr_GetRaisedException();
            PyErr_SetRaisedException(failure);
            PyErr_WriteUnraisable(self);
            PyErr_SetRaisedException(pending);
        } else {
            PyErr_SetRaisedException(failure);
            status = -1;
        }
    }
    Py_DECREF(self);
    if (status < 0) return nullptr;
    Py_RETURN_NONE;
}

// The host's warning for a coroutine dropped before it ran, made as the host
// makes it for its own (through warnings._warn_unawaited_coroutine, which names
// the coroutine as the source and lists its origin when one was recorded).
void warn_never_awaited(CoroObject* c) {
    auto* self = reinterpret_cast<PyObject*>(c);
    bool warned = false;
    PyObject* warnings = PyImport_GetModule(str_warnings);
    PyObject* fn = nullptr;
    if (warnings && PyObject_GetOptionalAttr(warnings, str_warn_unawaited, &fn) >= 0 && fn) {
        PyObject* r = PyObject_CallOneArg(fn, self);
        warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
        Py_DECREF(fn);
    }
    Py_XDECREF(warnings);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
        PyErr_WriteUnraisable(self);
}

void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->state == State::Done) return;
    PyObject* saved = PyErr_GetRaisedException();
    // Nobody waits for what this teardown raises, whatever close() runs around it.
    PyObject** outer = std::exchange(close_failure, nullptr);
    if (c->state == State::Created) warn_never_awaited(c);
    if (close_coroutine(c) < 0) PyErr_WriteUnraisable(self);
    close_failure = outer;
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->origin);
    Py_VISIT(c->frame);
    if (c->h) {
        Coro::promise_type& p = c->h.promise();
        Py_VISIT(p.inner);
        Py_VISIT(p.yielded);
        Py_VISIT(p.sent_value);
        Py_VISIT(p.sent_error);
        if (p.result.is_valid()) Py_VISIT(p.result.ptr());
        int r = 0;
        if (p.args) p.args->visit([&](PyObject* o) { r = r ? r : visit(o, arg); });
        if (r) return r;
        for (nb::object* param : p.params)
            if (param && param->is_valid()) Py_VISIT(param->ptr());
        if ((r = visit_locals(p, visit, arg))) return r;
    }
    return 0;
}

int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject** outer = std::exchange(close_failure, nullptr);  // the collector's, not a close()'s
    if (c->state != State::Running) destroy_frame(c);
    close_failure = outer;
    Py_CLEAR(c->origin);
    Py_CLEAR(c->frame);
    return 0;
}

// The C stack a deallocation level takes, in the interpreter's units: a chain of
// coroutines that hold each other is torn down in pieces (the trashcan) before
// the stack runs out.
constexpr int kDeallocUnits = kUnitsPerLevel;

void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject_GC_UnTrack(self);
    PyThreadState* ts = PyThreadState_Get();
    cpython::spend_c_budget(ts, kDeallocUnits - 1);
    Py_TRASHCAN_BEGIN(self, coro_dealloc) if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (c->state != State::Done) {
        // Still holding a frame: finalize (close it) as the host would.
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) goto resurrected;
        PyObject_GC_UnTrack(self);
        destroy_frame(c);
    }
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->origin);
    Py_CLEAR(c->frame);
    {
        PyTypeObject* tp = Py_TYPE(self);
        tp->tp_free(self);
        Py_DECREF(tp);
    }
resurrected:
    Py_TRASHCAN_END cpython::refund_c_budget(ts, kDeallocUnits - 1);
}

PyObject* coro_await(PyObject* self) {
    // A second awaiter is refused at once, as the host refuses it.
    if (reinterpret_cast<CoroObject*>(self)->state == State::Suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// A coroutine is no iterable, as the host's is not: a loop over one (an await
// forgotten) would drive it outside any event loop and lose its result. Only a
// @types.coroutine generator may take it with `yield from`.
PyObject* coro_iter(PyObject* self) {
    if (cpython::running_iterable_coroutine()) return Py_NewRef(self);
    PyErr_SetString(PyExc_TypeError, "'coroutine' object is not iterable");
    return nullptr;
}

PyObject* coro_repr(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", c->qualname, self);
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == State::Running);
}

PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->state == State::Suspended);
}

PyObject* get_await(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject* inner = c->h && c->state == State::Suspended ? c->h.promise().inner : nullptr;
    return Py_NewRef(inner ? inner : Py_None);
}

PyObject* get_origin(PyObject* self, void*) {
    PyObject* origin = reinterpret_cast<CoroObject*>(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// cr_frame: the C++ frame has no Python frame, but tools tell an unfinished
// coroutine by its frame (inspect.getcoroutinestate, Task.get_stack), so it
// gets a frame object of its own name, without a caller; None once finished.
PyObject* get_frame(PyObject* self, void*) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (c->state == State::Done) Py_RETURN_NONE;
    if (!c->frame) {
        const char* name = PyUnicode_AsUTF8(c->qualname);
        if (!name) return nullptr;
        c->frame = cpython::new_named_frame("<vexo_retrieval>", name);
        if (!c->frame) return nullptr;
    }
    return Py_NewRef(c->frame);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->qualname); }

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},      {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr}, {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},     {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},     {"cr_code", get_none, nullptr, nullptr, nullptr},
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
    str_close = intern("close");
    str_throw = intern("throw");
    str_value = intern("value");
    str_warnings = intern("warnings");
    str_warn_unawaited = intern("_warn_unawaited_coroutine");
    if (!native_cr_await && !(native_cr_await = cpython::native_coroutine_getter("cr_await")))
        throw_error_already_set();
    PyMemberDef members[] = {
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(coro_iter)},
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

// Where the coroutine was made, as the host records it for its own
// coroutines while origin tracking is on: (filename, line, function) of the
// innermost `depth` frames of the caller.
PyObject* compute_origin(int depth) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    nb::object current = frame ? nb::borrow(reinterpret_cast<PyObject*>(frame)) : nb::object();
    nb::list entries = vx::new_list();
    for (int i = 0; i < depth && current.is_valid(); ++i) {
        auto* f = reinterpret_cast<PyFrameObject*>(current.ptr());
        nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        nb::object entry =
            nb::make_tuple(vx::getattr(code, "co_filename"), PyFrame_GetLineNumber(f), vx::getattr(code, "co_name"));
        entries.append(entry);
        PyFrameObject* back = PyFrame_GetBack(f);
        current = back ? nb::steal(reinterpret_cast<PyObject*>(back)) : nb::object();
    }
    PyObject* tuple = PyList_AsTuple(entries.ptr());
    if (!tuple) throw_error_already_set();
    return tuple;
}

}  // namespace

int visit_locals(const Coro::promise_type& p, visitproc visit, void* arg) {
    for (const Local* l = p.locals; l; l = l->next_) Py_VISIT(l->ptr_);
    return 0;
}

void Local::attach() noexcept {
    owner_ = running_frame;
    if (!owner_) return;
    next_ = owner_->locals;
    if (next_) next_->prev_next_ = &next_;
    prev_next_ = &owner_->locals;
    owner_->locals = this;
}

void Local::detach() noexcept {
    if (!owner_) return;
    *prev_next_ = next_;
    if (next_) next_->prev_next_ = prev_next_;
    owner_ = nullptr;
}

Coro::promise_type::~promise_type() {
    // A vx::Local made in this frame but kept beyond it stays a plain reference.
    while (locals) locals->detach();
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

Coro::Awaiter Coro::promise_type::await_transform(nb::object&& awaitable) {
    nb::object held = std::move(awaitable);
    return await_transform(nb::handle(held));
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
    if (st == PYGEN_RETURN) promise->sent_value = v;
    else promise->sent_error = PyErr_GetRaisedException();
    return false;
}

nb::object Coro::Awaiter::await_resume() {
    if (promise->sent_error) {
        PyErr_SetRaisedException(take(promise->sent_error));
        throw nb::python_error();
    }
    // An iterator may stop with neither a value nor an error set (the host's
    // future iterator once closed): the await gives None, as the host's own
    // await takes such an end.
    PyObject* value = take(promise->sent_value);
    return value ? nb::steal(value) : nb::none();
}

nb::object make_coroutine(Coro coro, nb::handle name, nb::handle qualname) {
    PyTypeObject* tp = get_coro_type();
    int depth = cpython::coroutine_origin_tracking_depth(PyThreadState_Get());
    nb::object origin = depth > 0 ? nb::steal(compute_origin(depth)) : nb::object();
    auto* c = PyObject_GC_New(CoroObject, tp);
    if (!c) throw_error_already_set();
    c->h = coro.release();
    c->name = Py_NewRef(name.ptr());
    c->qualname = Py_NewRef(qualname.ptr());
    c->origin = origin.release().ptr();
    c->frame = nullptr;
    c->weakrefs = nullptr;
    c->state = State::Created;
    PyObject_GC_Track(c);
    return nb::steal(reinterpret_cast<PyObject*>(c));
}

nb::object make_coroutine(Coro coro) {
    nb::handle name = intern("<frame>");
    return make_coroutine(std::move(coro), name, name);
}

Coro::Awaiter Coro::awaiter(promise_type& p) && { return p.await_transform(make_coroutine(std::move(*this))); }

}  // namespace vx
