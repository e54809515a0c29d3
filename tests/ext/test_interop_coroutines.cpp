// Probes of the coroutine type, for tests/test_interop_coroutines.py: frames
// that await what they are given, wrap its failure, guard or lock around it.
#include <cstdint>
#include <exception>
#include <utility>

#include "probes.hpp"

namespace vexo_testing {

namespace {

vx::Coro await_one(vx::Args a) { co_return co_await a["awaitable"]; }

vx::Coro await_all(vx::Args a) {
    vx::Local results = vx::new_list();
    nb::handle awaitables = a["awaitables"];  // the frame's own *args tuple
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(awaitables.ptr()); ++i) {
        nb::object value = co_await nb::handle(PyTuple_GET_ITEM(awaitables.ptr(), i));
        if (PyList_Append(results.ptr(), value.ptr()) < 0) vx::throw_error_already_set();
    }
    co_return results.object();
}

// Awaits and wraps an ordinary failure into a coded error, keeping it as cause.
vx::Coro wrap_errors(vx::Args a) {
    vx::Outcome r = co_await vx::attempt(a["awaitable"]);
    co_return vx::recover(r, [](nb::handle failure) -> nb::object {
        vx::raise_from(vx::Coded::Runtime, vx::message("The awaited call failed. Check the awaited call and retry."),
                       failure);
    });
}

vx::Coro guarded(vx::Args a) {
    Release guard{a["sink"]};
    co_return co_await a["awaitable"];
}

// acquire(); try: await x; finally: release() — without a co_await in a handler.
vx::Coro locked(vx::Args a) {
    nb::handle lock = a["lock"];
    co_await vx::Call().method(lock, "acquire");
    nb::object result;
    std::exception_ptr error;
    try {
        result = co_await a["awaitable"];
    } catch (...) {
        error = std::current_exception();
    }
    vx::getattr(lock, "release")();
    if (error) std::rethrow_exception(error);
    co_return result;
}

vx::Coro raise_stop(vx::Args) {
    vx::raise(PyExc_StopIteration, "stop");
    co_return nb::none();
}

vx::Coro count_awaits(vx::Args a) {
    // Awaits factory() n times: the shape the bridge benchmark measures.
    Py_ssize_t n = nb::cast<Py_ssize_t>(a["n"]);
    for (Py_ssize_t i = 0; i < n; ++i) co_await a["factory"]();
    co_return nb::int_(n);
}

// The address of this call's frame: called at the bottom of a chain of awaits,
// how far the chain's levels reach into the thread's stack.
nb::object frame_address(vx::Args&) { return nb::int_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))); }

}  // namespace

void define_coroutines_probes(nb::module_& m) {
    vx::def(m, "await_one", {"awaitable"}, await_one);
    vx::def(m, "await_all", {vx::varargs("awaitables")}, await_all);
    vx::def(m, "wrap_errors", {"awaitable"}, wrap_errors);
    vx::def(m, "guarded", {"awaitable", "sink"}, guarded);
    vx::def(m, "locked", {"lock", "awaitable"}, locked);
    vx::def(m, "raise_stop", {}, raise_stop);
    vx::def(m, "count_awaits", {"n", "factory"}, count_awaits);
    vx::def(m, "frame_address", {}, frame_address);
}

}  // namespace vexo_testing
