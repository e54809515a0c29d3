// Errors: the host's errors as C++ exceptions and back, the library's coded
// errors (vx::raise), and the calls of host code that a thread the interpreter
// ends at exit stops in.
#pragma once

#include <nanobind/nanobind.h>

#include "interop/cpython.hpp"  // what depends on the interpreter's version, and the check of it

#include <cstddef>
#include <string_view>
#include <utility>

namespace vx {

namespace nb = nanobind;

// Throws the current Python error (which must be set) as a C++ exception.
[[noreturn]] void throw_error_already_set();

// Raises `cls(message)`; with `cause`, as `raise cls(message) from cause`.
// Module code gives a message made by vx::message (messages.hpp), a fixed one
// too.
[[noreturn]] void raise(nb::handle cls, nb::str message);
[[noreturn]] void raise_from(nb::handle cls, nb::str message, nb::handle cause);
// The toolkit's own errors, worded as the interpreter words them.
[[noreturn]] void raise(nb::handle cls, std::string_view message);

// The library's coded errors, as vexo_retrieval.exceptions defined them: bound
// by bind_coded() from that module's top level, as the modules that import
// them bind theirs at load, so a class rebound on it later is not taken up.
enum class Coded { NotImplemented, Runtime, Type, Value };
nb::handle coded(Coded kind);
void bind_coded(nb::handle exceptions_module);

// The one way module code fails: `raise RetrievalValueError(message)`, with
// `from cause` when there is one; the message is a host str, made by
// vx::message (messages.hpp) from one of the library's templates. Without a
// message the class's default message stands (what abstract hooks raise).
[[noreturn]] void raise(Coded kind);
[[noreturn]] inline void raise(Coded kind, nb::str message) { raise(coded(kind), std::move(message)); }
[[noreturn]] inline void raise_from(Coded kind, nb::str message, nb::handle cause) {
    raise_from(coded(kind), std::move(message), cause);
}
// `raise exc from cause` for an exception already built (by keywords, say).
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);
// What `raise exc from cause` refuses before raising, as its TypeError: an exc
// that is no exception instance (made by a class the host rebound, say), or a
// cause (when given) that is neither None nor an exception.
void check_raisable(nb::handle exc, nb::handle cause = nb::handle());

// Turns the in-flight C++ exception into the current Python error. Call from a catch(...).
void set_python_error_from_current() noexcept;

// A thread the interpreter ends while it finalizes (one that asks for the GIL
// then: a daemon thread) is ended with pthread_exit, whose unwinding may
// neither be caught for good nor pass a frame that cannot throw, else the
// process aborts. Such a thread is parked for good instead, as the interpreter
// itself does from 3.14 on: the process is exiting. park_if_ended_at_exit()
// parks the calling thread when it is one; park_threads_ended_at_exit() (once,
// at the package's init) does so where the unwinding reaches std::terminate.
void park_if_ended_at_exit() noexcept;
void park_threads_ended_at_exit();

// A call of host code, behind a frame that cannot throw: a thread ended while
// in it (above) stops here, before the frames of ours that hold host objects
// would free them without the GIL.
inline PyObject* call_host(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
inline PyObject* call_host_method(PyObject* name, PyObject* const* args, std::size_t nargsf,
                                  PyObject* kwnames) noexcept {
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
}

// When the current Python error is a StopIteration, replaces it with
// RuntimeError(message) caused by it, as a generator or coroutine does: a stray
// StopIteration must not pass for the end.
void stop_iteration_to_runtime_error(const char* message) noexcept;

}  // namespace vx
