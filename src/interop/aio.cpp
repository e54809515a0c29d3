// The async building blocks (aio.hpp). Each keeps the semantics of the Python
// statement or asyncio call it stands for; where a frame is destroyed while
// suspended (close, collection), what Python would run on GeneratorExit runs
// at once, since a destroyed frame cannot wait.
#include "interop/interop.hpp"

namespace vx {

thread_local PyObject** close_failure = nullptr;

namespace {

// collections.abc.Coroutine, kept for the check of a destructor that cannot
// import. The asyncio and inspect names below are read from their modules at
// each use, as `asyncio.gather(...)` in a def reads them: one patched by a
// host or a test is honoured while it stands, and not kept after.
PyObject* coroutine_abc = nullptr;

PyObject* take(PyObject*& slot) noexcept { return std::exchange(slot, nullptr); }

// Has __await__ (coroutines, futures, our coroutine objects and awaitable classes).
bool has_await(PyObject* o) noexcept {
    PyTypeObject* t = Py_TYPE(o);
    return PyCoro_CheckExact(o) || (t->tp_as_async && t->tp_as_async->am_await) || cpython::is_iterable_coroutine(o);
}

// `raise TypeError(fmt % type(o).__name__)` unless o has __await__.
void expect_awaitable(nb::handle o, const char* fmt) {
    if (has_await(o.ptr())) return;
    PyErr_Format(PyExc_TypeError, fmt, Py_TYPE(o.ptr())->tp_name);
    throw_error_already_set();
}

// type(obj).<name> bound to obj, as the interpreter looks up special methods
// (the instance's own attributes are not consulted). Null when missing.
nb::object lookup_special(nb::handle obj, Name name) {
    // Both held: a dict's look-up may run host code (a key of a str subclass
    // with its own __eq__) that replaces the class's __mro__ or obj's class.
    nb::object hold_type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(hold_type.ptr());
    nb::object hold_mro = nb::borrow(tp->tp_mro);
    PyObject* mro = hold_mro.ptr();
    if (!mro || !PyTuple_Check(mro)) return nb::object();
    PyObject* key = intern(name);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) throw_error_already_set();
        nb::object d = nb::steal(dict);
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(dict, key, &found) < 0) throw_error_already_set();
        if (!found) continue;
        nb::object attr = nb::steal(found);
        descrgetfunc get = Py_TYPE(found)->tp_descr_get;
        if (!get) return attr;
        PyObject* bound = get(found, obj.ptr(), reinterpret_cast<PyObject*>(tp));
        if (!bound) throw_error_already_set();
        return nb::steal(bound);
    }
    return nb::object();
}

nb::object call(nb::handle fn, PyObject* const* args, std::size_t n) {
    PyObject* r = PyObject_Vectorcall(fn.ptr(), args, n, nullptr);
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

// The error set by a failed teardown step: kept for the close() that destroys
// the frame (see close_failure), else reported as unraisable.
void failed_at_close(const char* what) noexcept {
    if (close_failure && !*close_failure) {
        *close_failure = PyErr_GetRaisedException();
        return;
    }
    PyErr_FormatUnraisable("Exception ignored in %s of a closed coroutine", what);
}

// Runs an awaitable to its first suspension, for a frame being destroyed: it
// either finishes at once or is closed, and its failure goes where
// failed_at_close sends it.
void run_at_close(nb::handle awaitable, const char* what) noexcept {
    PyObject* iter = awaitable_iter(awaitable.ptr());
    if (!iter) {
        failed_at_close(what);
        return;
    }
    PyObject* v = nullptr;
    PySendResult st = PyIter_Send(iter, Py_None, &v);
    if (st == PYGEN_NEXT) {
        Py_DECREF(v);
        // No intern() here: it raises when it cannot allocate, and this must not.
        PyObject* closed = PyObject_CallMethod(iter, "close", nullptr);
        if (closed) {
            Py_DECREF(closed);
            PyErr_Format(PyExc_RuntimeError, "%s of a closed coroutine had to wait; it was closed", what);
        }
        failed_at_close(what);
    } else if (st == PYGEN_RETURN) {
        Py_DECREF(v);
    } else {
        failed_at_close(what);
    }
    Py_DECREF(iter);
}

// Holds the host's pending error aside while host code runs from a destructor.
struct SavedError {
    PyObject* exc = PyErr_GetRaisedException();
    ~SavedError() { PyErr_SetRaisedException(exc); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Frames and awaitables

nb::object Awaitable::into_object() && {
    if (frame_) {
        Coro frame = std::move(*frame_);
        frame_.reset();
        return make_coroutine(std::move(frame));
    }
    return std::move(object_);
}

Coro::Awaiter Awaitable::awaiter(Coro::promise_type& p) && {
    if (frame_) return std::move(*frame_).awaiter(p);
    // Taken over: the Awaitable lives on to the end of the await, unseen by the collector.
    return p.await_transform(std::move(object_));
}

// ---------------------------------------------------------------------------
// Outcome

Outcome Outcome::success(nb::object value) {
    Outcome r;
    r.value_ = std::move(value);
    return r;
}

Outcome Outcome::failure(nb::object exception) {
    check_raisable(exception);  // rethrow() raises it as the current error
    Outcome r;
    r.error_ = std::move(exception);
    return r;
}

Outcome Outcome::current() noexcept {
    set_python_error_from_current();
    Outcome r;
    r.error_ = nb::steal(PyErr_GetRaisedException());
    return r;
}

nb::object Outcome::value() const {
    if (error_.is_valid()) rethrow();
    return value_.is_valid() ? value_.object() : nb::none();
}

bool Outcome::matches(nb::handle exc_type) const noexcept {
    return error_.is_valid() && PyErr_GivenExceptionMatches(error_.ptr(), exc_type.ptr());
}

void Outcome::rethrow() const {
    PyErr_SetRaisedException(Py_NewRef(error_.ptr()));
    throw nb::python_error();
}

void Outcome::raised_while_handling(const Outcome& handled) const noexcept {
    PyObject* exc = error_.ptr();
    PyObject* old = handled.error_.ptr();
    if (!exc || !old || exc == old) return;
    // What the interpreter recorded when it was raised stays; and no cycle is
    // made through the handled error's own chain.
    PyObject* context = PyException_GetContext(exc);
    if (context) {
        Py_DECREF(context);
        return;
    }
    nb::object o = nb::borrow(old);
    for (int steps = 0; o.is_valid() && steps < 1000; ++steps) {
        if (o.ptr() == exc) return;
        o = nb::steal(PyException_GetContext(o.ptr()));
    }
    PyException_SetContext(exc, Py_NewRef(old));
}

OutcomeAwaiter Attempt::awaiter(Coro::promise_type& p) && {
    try {
        return OutcomeAwaiter{std::move(awaited).awaiter(p)};
    } catch (...) {
        // Not awaitable, or failed before it could wait: the outcome is that error.
        set_python_error_from_current();
        Py_XSETREF(p.sent_error, PyErr_GetRaisedException());
        return OutcomeAwaiter{Coro::Awaiter{&p, nullptr}};
    }
}

Outcome OutcomeAwaiter::await_resume() noexcept {
    Coro::promise_type* p = step.promise;
    if (p->sent_error) return Outcome::failure(nb::steal(take(p->sent_error)));
    PyObject* v = take(p->sent_value);
    return Outcome::success(v ? nb::steal(v) : nb::none());
}

// ---------------------------------------------------------------------------
// async with

namespace {

// __aexit__(GeneratorExit, exc, None) at once, if the frame is destroyed while the body waits.
struct ExitAtClose {
    nb::handle exit;
    bool armed = true;
    ~ExitAtClose() {
        if (!armed) return;
        SavedError saved;
        PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
        if (!exc) {
            failed_at_close("__aexit__");
            return;
        }
        PyObject* args[] = {PyExc_GeneratorExit, exc, Py_None};
        PyObject* aw = PyObject_Vectorcall(exit.ptr(), args, 3, nullptr);
        Py_DECREF(exc);
        if (!aw) {
            failed_at_close("__aexit__");
            return;
        }
        run_at_close(aw, "__aexit__");
        Py_DECREF(aw);
    }
};

Coro with_frame(nb::object cm, WithBody body) {
    vx::Local enter = lookup_special(cm, "__aenter__");
    if (!enter.is_valid()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name);
        throw_error_already_set();
    }
    vx::Local exit = lookup_special(cm, "__aexit__");
    if (!exit.is_valid()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol "
                     "(missed __aexit__ method)",
                     Py_TYPE(cm.ptr())->tp_name);
        throw_error_already_set();
    }
    nb::object entering = call(enter, nullptr, 0);
    expect_awaitable(entering,
                     "'async with' received an object from __aenter__ that does not implement __await__: %.100s");
    vx::Local value = co_await std::move(entering);

    Outcome r;
    {
        ExitAtClose at_close{exit};
        std::optional<Awaitable> inside;
        try {
            inside.emplace(body(value.object()));
        } catch (...) {
            r = Outcome::current();
        }
        if (inside) r = co_await attempt(std::move(*inside));
        at_close.armed = false;
    }

    static const char* exit_not_awaitable =
        "'async with' received an object from __aexit__ that does not implement __await__: %.100s";
    if (r) {
        PyObject* none3[] = {Py_None, Py_None, Py_None};
        nb::object exiting = call(exit, none3, 3);
        expect_awaitable(exiting, exit_not_awaitable);
        co_await std::move(exiting);
        co_return r.value();
    }

    Outcome x;
    nb::object exiting;
    try {
        nb::handle err = r.error();
        nb::object tb = nb::steal(PyException_GetTraceback(err.ptr()));
        PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr(),
                            tb.is_valid() ? tb.ptr() : Py_None};
        exiting = call(exit, args, 3);
        expect_awaitable(exiting, exit_not_awaitable);
    } catch (...) {
        x = Outcome::current();
    }
    if (x) x = co_await attempt(std::move(exiting));
    bool suppress = false;
    if (x) {
        try {
            suppress = truthy(x.value());
        } catch (...) {
            x = Outcome::current();
        }
    }
    if (!x) {
        x.raised_while_handling(r);
        x.rethrow();
    }
    if (suppress) co_return nb::none();
    r.rethrow();
}

}  // namespace

Coro async_with(nb::handle cm, WithBody body) { return with_frame(nb::borrow(cm), std::move(body)); }

// ---------------------------------------------------------------------------
// Objects bound to an event loop

bool bound_elsewhere(nb::handle owner) {
    nb::object loop = vx::getattr(owner, "_loop", nb::none());
    if (!vx::isinstance(loop, import_from("asyncio", "AbstractEventLoop"))) return false;
    return !loop.is(Call()(import_from("asyncio", "get_running_loop")));
}

nb::object loop_lock(nb::handle owner, Name attr) {
    nb::object lock = vx::getattr(owner, attr);
    if (!bound_elsewhere(lock)) return lock;
    lock = Call()(import_from("asyncio", "Lock"));
    vx::setattr(owner, attr, lock);
    return lock;
}

// ---------------------------------------------------------------------------
// Gather

namespace {

// What asyncio.gather accepts: a future, a coroutine or an awaitable.
void expect_gatherable(nb::handle o) {
    if (has_await(o.ptr()) || truthy(call1(import_from("asyncio", "isfuture"), o)) ||
        truthy(call1(import_from("asyncio", "iscoroutine"), o)) ||
        truthy(call1(import_from("inspect", "isawaitable"), o)))
        return;
    PyErr_SetString(PyExc_TypeError, "An asyncio.Future, a coroutine or an awaitable is required");
    throw_error_already_set();
}

}  // namespace

Gather::Gather() = default;

Gather::~Gather() {
    if (items_.empty()) return;
    SavedError saved;
    std::vector<nb::object> items = std::move(items_);
    for (const nb::object& item : items) {
        int is_coro = PyCoro_CheckExact(item.ptr()) ? 1 : 0;
        if (!is_coro) {
            if (!coroutine_abc) {
                PyObject* cls = nullptr;
                if (PyObject* mod = PyImport_ImportModule("collections.abc")) {
                    cls = PyObject_GetAttrString(mod, "Coroutine");
                    Py_DECREF(mod);
                }
                coroutine_abc = cls;  // kept for the process
            }
            is_coro = coroutine_abc ? PyObject_IsInstance(item.ptr(), coroutine_abc) : -1;
        }
        // No intern() in a destructor: it raises when it cannot allocate.
        PyObject* closed = is_coro == 1 ? PyObject_CallMethod(item.ptr(), "close", nullptr) : nullptr;
        Py_XDECREF(closed);
        if (is_coro < 0 || (is_coro == 1 && !closed))
            PyErr_FormatUnraisable("Exception ignored while closing an awaitable that was never gathered");
    }
}

Gather& Gather::add(Awaitable awaitable) {
    nb::object o = std::move(awaitable).into_object();
    expect_gatherable(o);
    items_.push_back(std::move(o));
    return *this;
}

Py_ssize_t Gather::size() const noexcept { return static_cast<Py_ssize_t>(items_.size()); }

nb::object Gather::all(bool return_exceptions) {
    // Everything that may fail first: until asyncio.gather holds them, the
    // children stay ours to close.
    nb::object gather = import_from("asyncio", "gather");
    nb::object kwargs;
    if (return_exceptions) {
        kwargs = new_dict();
        if (PyDict_SetItem(kwargs.ptr(), intern("return_exceptions"), Py_True) < 0) throw_error_already_set();
    }
    nb::object args = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(items_.size())));
    if (!args.is_valid()) throw_error_already_set();
    for (std::size_t i = 0; i < items_.size(); ++i)
        PyTuple_SET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(items_[i].ptr()));
    // From here on they are asyncio.gather's to await or cancel.
    items_.clear();
    PyObject* r = PyObject_Call(gather.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw_error_already_set();
    return nb::steal(r);
}

}  // namespace vx
