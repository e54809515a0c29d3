// Async building blocks for coroutine bodies written in C++: what a Python
// coroutine writes as `await`, `try/except`, `async with`, `try/finally` and
// `asyncio.gather`, with the host's semantics, so the host cannot tell a C++
// body from a Python one. Included by interop.hpp.
//
// Rules:
//  1. A vx::Coro frame is awaited like any awaitable (`co_await helper(x)`). It
//     runs as a coroutine of its own under the awaiting one, so send, throw
//     (cancellation, time-outs) and close reach it as they reach any awaited
//     coroutine.
//  2. A lambda body (`[&](nb::object value) -> vx::Coro {...}`) may capture the
//     awaiting frame's locals by reference (that frame outlives it), never a
//     temporary or a reference parameter of a plain function.
//  3. Closing or collecting a frame suspended inside async_with runs the exit
//     at once, as closing a Python coroutine does: one that would have to wait
//     is closed, and reported as unraisable.
#pragma once

#include "interop/coro.hpp"
#include "interop/names.hpp"

#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace vx {

namespace nb = nanobind;

// Something a frame can await: a vx::Coro frame or a host awaitable.
class Awaitable {
public:
    Awaitable(Coro&& frame) : frame_(std::move(frame)) {}                 // NOLINT: a frame
    Awaitable(nb::handle awaitable) : object_(nb::borrow(awaitable)) {}   // NOLINT: a host awaitable
    Awaitable(nb::object&& awaitable) : object_(std::move(awaitable)) {}  // NOLINT

    // The host object: the awaitable itself, or a coroutine object for a frame.
    nb::object into_object() &&;
    // Awaited from a frame (the frame's own awaiter, or the host's await).
    Coro::Awaiter awaiter(Coro::promise_type& p) &&;

private:
    std::optional<Coro> frame_;
    nb::object object_;
};

// ---------------------------------------------------------------------------
// Catching: module code writes no catch of its own. vx::attempt gives the
// Outcome of an await (`co_await vx::attempt(x)`) or of plain code
// (`vx::attempt([&] { ... })`), acted on outside any handler (there is no
// co_await inside a catch); a stretch that both awaits and computes runs as a
// frame (`co_await vx::attempt(work())`). vx::recover is the one policy for a
// failure that must not reach the caller.
//     vx::Outcome r = co_await vx::attempt(vx::Call().method(store, "get"));
//     if (r.matches(globals["NotFound"])) co_return nb::none();
//     nb::object value = r.value();  // the result, or any other error raised
// Every failure is recorded as the host's exception instance (cancellation
// included): rethrow() raises that same instance again.
class Outcome {
public:
    Outcome() = default;
    static Outcome success(nb::object value);
    // A failure with `exception`: anything but an exception instance is raise's TypeError.
    static Outcome failure(nb::object exception);
    // The exception in flight, from inside a catch handler (a C++ exception is
    // turned into the host's, as at the boundary).
    static Outcome current() noexcept;

    bool ok() const noexcept { return !error_.is_valid(); }
    explicit operator bool() const noexcept { return ok(); }
    // The result; raises the error when the await failed.
    nb::object value() const;
    // The exception instance, or a null handle.
    nb::handle error() const noexcept { return error_; }
    // isinstance(error, exc_type), false on success.
    bool matches(nb::handle exc_type) const noexcept;
    [[noreturn]] void rethrow() const;
    // This error was raised while `handled` was being handled: it becomes this
    // error's __context__, as the interpreter chains an exception raised in an
    // except or finally clause. Nothing happens unless both failed.
    void raised_while_handling(const Outcome& handled) const noexcept;

private:
    // Kept across the awaits that follow (an exit) where the collector sees them.
    Local value_;
    Local error_;
};

struct OutcomeAwaiter {
    Coro::Awaiter step;  // step.iter null: the outcome is already in the promise
    bool await_ready() const noexcept { return step.iter == nullptr; }
    bool await_suspend(Coro::handle_type h) noexcept { return step.await_suspend(h); }
    Outcome await_resume() noexcept;
};

// `co_await vx::attempt(x)`: awaits x and gives its Outcome instead of raising.
struct Attempt {
    Awaitable awaited;
    OutcomeAwaiter awaiter(Coro::promise_type& p) &&;
};
inline Attempt attempt(Awaitable awaited) { return Attempt{std::move(awaited)}; }

// `vx::attempt(body)`: runs body() now and gives its Outcome instead of raising
// (a body that returns nothing gives None): the same idiom for plain code.
//     vx::Outcome r = vx::attempt([&] { return vx::call1(mode, value); });
//     if (!r.matches(PyExc_ValueError)) return r.value();  // the result, or any other error raised
template <class F>
    requires std::is_invocable_v<F&> && (!std::is_convertible_v<F&&, Awaitable>)
Outcome attempt(F&& body) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            body();
            return Outcome::success(nb::none());
        } else {
            return Outcome::success(nb::borrow(nb::handle(body())));
        }
    } catch (...) {
        return Outcome::current();
    }
}

// The policy for a failure that must not reach the caller, as
//     except Exception as error: return fallback(error)
// writes it: the value when `r` succeeded; fallback(error) when it failed with
// an Exception (an error the fallback raises gets `error` as its context, as in
// an except clause); any other failure (cancellation, KeyboardInterrupt,
// SystemExit, GeneratorExit) is raised again untouched.
//     vx::Outcome r = co_await vx::attempt(search());
//     co_return vx::recover(r, [&](nb::handle error) {
//         vx::log(logger, vx::Level::Error, vx::message("Search failed: {}", error));
//         return vx::new_list();
//     });
template <class F>
nb::object recover(const Outcome& r, F&& fallback) {
    if (r) return r.value();
    if (!r.matches(PyExc_Exception)) r.rethrow();
    Outcome handled = attempt([&] { return fallback(r.error()); });
    if (!handled) handled.raised_while_handling(r);
    return handled.value();
}

// ---------------------------------------------------------------------------
// async with cm as value: <body>
//     nb::object text = co_await vx::async_with(vx::Call().method(session, "get"), [&](nb::object response) -> vx::Coro
//     {
//         co_return co_await vx::Call().method(response, "text");
//     });
// As the statement does: __aenter__ and __aexit__ are looked up on type(cm);
// an error of the body (cancellation included) is handed to
// __aexit__(type, value, traceback), and a true result suppresses it (the
// result is then None); otherwise __aexit__(None, None, None) runs and the
// body's result is returned. The body may also return a host awaitable.
using WithBody = std::function<Awaitable(nb::object value)>;
Coro async_with(nb::handle cm, WithBody body);

// ---------------------------------------------------------------------------
// Objects bound to an event loop. A host that runs each call under its own
// loop (asyncio.run per call) leaves behind objects that belong to a loop that
// is gone: an asyncio lock that once had a waiter, a client session.

// Whether `owner` (a session, an asyncio lock) is bound to an event loop other
// than the running one. One without an event loop of its own, or not bound
// yet, is taken as it is.
bool bound_elsewhere(nb::handle owner);

// The asyncio lock kept as `owner.<attr>`, first replaced by a new one when it
// is bound to an event loop other than the running one.
nb::object loop_lock(nb::handle owner, Name attr);

// ---------------------------------------------------------------------------
// Awaiting many at once with asyncio.gather, closing the coroutines it never
// got to.
//     vx::Gather g;
//     vx::for_each(children, [&](nb::handle child) { g.add(call.method(child, "retrieve")); });
//     nb::object results = co_await g.all();
// add() refuses what asyncio.gather would refuse (its TypeError) before
// anything runs. Whatever the builder holds when it is destroyed without all()
// (an error while building the list, a closed frame) is closed, so no
// coroutine is left "never awaited". all() hands everything to asyncio.gather:
// results in order, the first failure propagates, and cancelling the await
// cancels every child, as asyncio.gather does.
class Gather {
public:
    Gather();
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;
    ~Gather();

    Gather& add(Awaitable awaitable);
    Py_ssize_t size() const noexcept;
    // asyncio.gather(*held, return_exceptions=...): the awaitable of the list of results.
    nb::object all(bool return_exceptions = false);

private:
    // Held where host code cannot reach them: the checks of add() run host
    // code, which could empty a list of ours (found through the collector) and
    // leave a child never awaited.
    std::vector<nb::object> items_;
};

}  // namespace vx
