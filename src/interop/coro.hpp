// Coroutines: vx::Coro, a C++20 coroutine type whose frames run as true asyncio
// coroutines, the host references a frame keeps across its awaits (vx::Local),
// and the recursion and stack accounting of their nesting.
#pragma once

#include "interop/errors.hpp"
#include "interop/functions.hpp"

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace vx {

namespace nb = nanobind;

class Local;

class Coro {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    // Awaiting any Python awaitable from inside a frame.
    struct Awaiter {
        promise_type* promise;
        PyObject* iter;  // owned until handed to the promise
        bool await_ready() const noexcept { return false; }
        bool await_suspend(handle_type) noexcept;
        nb::object await_resume();
    };

    struct promise_type {
        nb::object result;
        std::exception_ptr error;
        PyObject* inner = nullptr;       // the awaited iterator while suspended (owned)
        PyObject* yielded = nullptr;     // value to hand to the event loop (owned)
        PyObject* sent_value = nullptr;  // result for the pending await_resume (owned)
        PyObject* sent_error = nullptr;  // exception for the pending await_resume (owned)
        // What the collector visits besides: the frame's own arguments (the Args
        // of a CoroImpl, or the nb::object parameters of any other frame) and
        // its live vx::Local variables.
        static constexpr int kParams = 4;
        Args* args = nullptr;
        nb::object* params[kParams] = {};
        Local* locals = nullptr;

        promise_type() noexcept = default;
        // Given the frame's copies of the coroutine's parameters.
        template <class... P>
        explicit promise_type(P&... frame_params) noexcept {
            (note(frame_params), ...);
        }
        void note(Args& a) noexcept { args = &a; }
        void note(nb::object& o) noexcept {
            for (nb::object*& slot : params)
                if (!slot) {
                    slot = &o;
                    return;
                }
        }
        template <class T>
        void note(T& p) noexcept {
            if constexpr (std::is_base_of_v<nb::object, T>) note(static_cast<nb::object&>(p));
        }
        ~promise_type();
        Coro get_return_object() noexcept { return Coro(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object v) noexcept { result = std::move(v); }
        void unhandled_exception() noexcept {
            park_if_ended_at_exit();
            error = std::current_exception();
        }
        Awaiter await_transform(nb::handle awaitable);
        Awaiter await_transform(const nb::object& awaitable) { return await_transform(nb::handle(awaitable)); }
        // A temporary awaitable is taken over, so the frame holds it only as the awaited iterator.
        Awaiter await_transform(nb::object&& awaitable);
        // The toolkit's own awaitables (a frame, vx::attempt, ...) bring
        // their awaiter as a member, declared where each is defined.
        template <class T>
            requires(!std::is_convertible_v<T&&, nb::handle>) &&
                    requires(promise_type& p, T&& t) { std::forward<T>(t).awaiter(p); }
        auto await_transform(T&& t) {
            return std::forward<T>(t).awaiter(*this);
        }
    };

    // Awaited from a frame: the frame runs as a coroutine of its own (named
    // "<frame>") under the awaiting one. Consumes the frame.
    Awaiter awaiter(promise_type& p) &&;
    Awaiter awaiter(promise_type& p) & { return std::move(*this).awaiter(p); }

    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro& operator=(Coro&&) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    handle_type release() noexcept { return std::exchange(h_, {}); }

private:
    explicit Coro(handle_type h) noexcept : h_(h) {}
    handle_type h_;
};

// A host reference that a coroutine frame keeps across its awaits. Made while a
// frame runs, it is listed with that frame, so the coroutine's traversal shows
// it to the collector (a cycle through it is collected). Elsewhere it is a
// plain owned reference.
class Local {
public:
    Local() noexcept { attach(); }
    Local(nb::object value) noexcept : ptr_(value.release().ptr()) { attach(); }  // NOLINT: as nb::object
    // A copy or a move is listed with the frame running where it is made.
    Local(const Local& o) noexcept : ptr_(Py_XNewRef(o.ptr_)) { attach(); }
    Local(Local&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) { attach(); }
    ~Local() {
        detach();
        Py_XDECREF(ptr_);
    }
    Local& operator=(nb::object value) noexcept {
        PyObject* old = std::exchange(ptr_, value.release().ptr());
        Py_XDECREF(old);
        return *this;
    }
    Local& operator=(const Local& o) noexcept { return *this = nb::borrow(o.ptr_); }
    Local& operator=(Local&& o) noexcept {
        if (this != &o) *this = nb::steal(std::exchange(o.ptr_, nullptr));
        return *this;
    }

    PyObject* ptr() const noexcept { return ptr_; }
    nb::handle handle() const noexcept { return ptr_; }
    operator nb::handle() const noexcept { return ptr_; }  // NOLINT: used where a handle is
    nb::object object() const { return nb::borrow(ptr_); }
    bool is_valid() const noexcept { return ptr_ != nullptr; }
    bool is_none() const noexcept { return ptr_ == Py_None; }

private:
    friend int visit_locals(const Coro::promise_type& p, visitproc visit, void* arg);
    friend struct Coro::promise_type;
    void attach() noexcept;
    void detach() noexcept;

    PyObject* ptr_ = nullptr;
    Coro::promise_type* owner_ = nullptr;
    Local* next_ = nullptr;
    Local** prev_next_ = nullptr;
};

// The iterator that `await o` drives (a new reference), or null with the
// TypeError or RuntimeError that `await` gives.
PyObject* awaitable_iter(PyObject* o);

// Where a failure of a frame's teardown (an __aexit__ run as the frame is
// destroyed) goes while close() destroys it: the first one, for close() to
// raise; null when nobody waits for it (it is reported as unraisable then).
extern thread_local PyObject** close_failure;

// Whether this thread's C stack is too nearly spent to enter another level of
// our code that may call back into the host (a reserve is kept for unwinding).
bool stack_exhausted() noexcept;
// stack_exhausted(), with RecursionError set when it is: for an entry point of
// ours that the host calls and that fails by returning null.
bool out_of_stack() noexcept;

// The interpreter's C recursion budget, in its units, that one level of our
// own nesting spends: driving a coroutine, or tearing down one of our objects
// that holds the next (beside the unit the trashcan spends itself). A level is
// weighted by the stack it takes, so that the budget of 10,000 units runs out
// before the stack of a thread of 1 MiB (less the reserve stack_exhausted()
// keeps) does. Nested hierarchical retrievers, three levels of ours each, take
// about 360 bytes of stack a level (the budget's 1,665 levels: 580 KiB), about
// 3.5 KiB when instrumented by the address sanitizer (249 levels: 860 KiB), as
// tests/test_interop_coroutines.py::test_the_recursion_budget_ends_nested_retrievers_within_a_thread_of_one_mib
// measures and checks on the build it runs on (figures of g++ 12.2). An
// unoptimised (debug) build, which no test measures, gets the instrumented weight.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
inline constexpr int kUnitsPerLevel = 40;
#else
inline constexpr int kUnitsPerLevel = 6;
#endif

// Wraps a frame into the host's coroutine object (takes ownership of the frame).
nb::object make_coroutine(Coro coro, nb::handle name, nb::handle qualname);
// The same for a frame made and awaited from C++: named "<frame>".
nb::object make_coroutine(Coro coro);

}  // namespace vx
