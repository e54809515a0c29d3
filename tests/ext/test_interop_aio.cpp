// Probes of the async building blocks, for tests/test_interop_aio.py: each one
// a coroutine that uses one block the way module code does.
#include "probes.hpp"

namespace vexo_testing {

namespace {

// Awaits `awaitable` through `depth` frames that await each other.
vx::Coro nest_frames(nb::object awaitable, int depth) {
    if (depth == 0) co_return co_await awaitable;
    co_return co_await nest_frames(std::move(awaitable), depth - 1);
}

vx::Coro await_frames(vx::Args a) { co_return co_await nest_frames(a["awaitable"], nb::cast<int>(a["depth"])); }

// A lambda frame that records "released" in `sink` when it goes, however it ends.
vx::Coro await_lambda_frame(vx::Args a) {
    nb::handle awaitable = a["awaitable"], sink = a["sink"];
    auto inner = [&]() -> vx::Coro {
        Release guard{nb::borrow(sink)};
        co_return co_await awaitable;
    };
    co_return co_await inner();
}

// ("ok", result) or ("error", exception) of awaiting `awaitable`.
vx::Coro attempt(vx::Args a) {
    vx::Outcome r = co_await vx::attempt(a["awaitable"]);
    if (r) co_return nb::make_tuple("ok", r.value());
    co_return nb::make_tuple("error", r.error());
}

// async with cm as value: return await body(value)
vx::Coro async_with(vx::Args a) {
    nb::handle body = a["body"];
    co_return co_await vx::async_with(a["cm"], [&](nb::object value) -> vx::Coro { co_return co_await body(value); });
}

// await asyncio.gather(*(f() for f in factories)), a factory being a callable
// or an int n (a frame awaiting a sleep(0) n times).
vx::Coro gather(vx::Args a) {
    vx::Gather g;
    vx::for_each(a["factories"], [&](nb::handle f) {
        if (PyLong_CheckExact(f.ptr())) g.add(nest_frames(vx::import_from("asyncio", "sleep")(0, f), nb::cast<int>(f)));
        else g.add(f());
    });
    co_return co_await g.all(vx::truthy(a["return_exceptions"]));
}

// owner._lock, made anew when it is bound to another event loop.
nb::object loop_lock(vx::Args& a) { return vx::loop_lock(a["owner"], "_lock"); }

}  // namespace

void define_aio_probes(nb::module_& m) {
    vx::def(m, "await_frames", {"awaitable", vx::arg("depth", 1)}, await_frames);
    vx::def(m, "await_lambda_frame", {"awaitable", "sink"}, await_lambda_frame);
    vx::def(m, "attempt", {"awaitable"}, attempt);
    vx::def(m, "async_with", {"cm", "body"}, async_with);
    vx::def(m, "loop_lock", {"owner"}, loop_lock);
    vx::def(m, "gather", {vx::varargs("factories"), vx::kwonly("return_exceptions", false)}, gather);
}

}  // namespace vexo_testing
