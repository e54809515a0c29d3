"""The toolkit's coroutine type seen from the host: C++ coroutines behave as the host's own, awaited,
driven by hand and used with hostile intent.
"""

import asyncio
import gc
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

from hostile import run_alone
from interop_helpers import cxx_compiler, immediate, run, value_after_yield
from vexo_retrieval import RetrievalRuntimeError
import vexo_testing as t


class TestCoroutine:
    def test_is_a_coroutine_and_runs_only_when_awaited(self):
        seen = []

        async def record():
            seen.append(1)
            return "done"

        coro = t.await_one(record())
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert seen == []
        assert run(coro) == "done"
        assert seen == [1]

    def test_coroutine_function_is_recognised(self):
        assert inspect.iscoroutinefunction(t.await_one)
        assert inspect.iscoroutinefunction(t.Probe.run)
        assert inspect.iscoroutinefunction(t.Probe().run)
        assert not inspect.iscoroutinefunction(t.Probe.bind)

    @pytest.mark.parametrize("inner", [value_after_yield, immediate])
    def test_awaits_python_coroutines_with_and_without_suspension(self, inner):
        assert run(t.await_one(inner(7))) == 7

    def test_awaits_futures_gather_tasks_and_its_own_kind(self):
        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            loop.call_soon(fut.set_result, "f")
            results = await t.await_all(
                fut,
                asyncio.gather(value_after_yield(1), immediate(2)),
                asyncio.ensure_future(value_after_yield(3)),
                t.await_one(t.await_one(value_after_yield(4))),
            )
            return results

        assert run(main()) == ["f", [1, 2], 3, 4]

    def test_result_may_be_a_tuple_or_an_exception_object(self):
        # Values that a naive StopIteration would unpack or raise.
        assert run(t.await_one(immediate((1, 2)))) == (1, 2)
        err = ValueError("as a value")
        assert run(t.await_one(immediate(err))) is err
        assert run(t.await_one(immediate(None))) is None

    def test_driven_by_hand_like_a_native_coroutine(self):
        coro = t.await_one(immediate(5))
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == 5
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        inner = immediate(1)
        fresh = t.await_one(inner)
        with pytest.raises(TypeError, match="just-started"):
            fresh.send(1)
        fresh.close()
        inner.close()

    def test_not_awaitable_gives_type_error_at_the_await(self):
        with pytest.raises(TypeError, match="can't be awaited"):
            run(t.await_one(42))

    def test_python_error_keeps_type_instance_and_traceback(self):
        err = KeyError("missing")

        async def boom():
            raise err

        with pytest.raises(KeyError) as caught:
            run(t.await_one(boom()))
        assert caught.value is err
        assert caught.value.__traceback__ is not None

    def test_wrapping_keeps_the_cause(self):
        async def boom():
            raise ValueError("inner")

        with pytest.raises(RetrievalRuntimeError) as caught:
            run(t.wrap_errors(boom()))
        assert isinstance(caught.value.__cause__, ValueError)
        assert caught.value.__suppress_context__

    def test_stop_iteration_inside_becomes_runtime_error(self):
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            run(t.raise_stop())

    def test_cancellation_reaches_the_awaited_code_and_unwinds_the_frame(self):
        events = []

        async def sleeper():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                events.append("inner saw cancel")
                raise

        async def main():
            task = asyncio.ensure_future(t.guarded(sleeper(), events))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(main())
        assert events == ["inner saw cancel", "released"]

    def test_wait_for_timeout_cancels_the_inner_await(self):
        async def main():
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(t.await_one(asyncio.sleep(10)), 0.01)

        run(main())

    def test_lock_is_released_on_success_and_failure(self):
        async def boom():
            raise OSError("x")

        async def main():
            lock = asyncio.Lock()
            assert await t.locked(lock, value_after_yield(1)) == 1
            with pytest.raises(OSError):
                await t.locked(lock, boom())
            return lock.locked()

        assert run(main()) is False

    def test_close_and_garbage_collection_of_a_suspended_frame(self):
        sink = []
        coro = t.guarded(asyncio.sleep(0), sink)
        coro.send(None)  # suspended inside sleep(0)
        coro.close()
        assert sink == ["released"]
        with pytest.raises(RuntimeError):
            coro.send(None)

        sink2 = []
        coro = t.guarded(asyncio.sleep(0), sink2)
        coro.send(None)
        ref = weakref.ref(coro)
        del coro
        gc.collect()
        assert ref() is None
        assert sink2 == ["released"]

    def test_never_awaited_warns_like_a_native_coroutine(self):
        with pytest.warns(RuntimeWarning, match="was never awaited"):
            coro = t.await_one(immediate(1))
            del coro
            gc.collect()

    def test_throw_into_suspended_coroutine_resumes_frame_with_error(self):
        async def main():
            async def waits():
                await asyncio.sleep(10)

            coro = t.wrap_errors(waits())
            coro.send(None)
            with pytest.raises(RetrievalRuntimeError) as caught:
                coro.throw(ValueError("thrown"))
            assert str(caught.value.__cause__) == "thrown"

        run(main())

    def test_gather_of_many_keeps_order(self):
        async def main():
            return await asyncio.gather(*(t.await_one(value_after_yield(i)) for i in range(2000)))

        assert run(main()) == list(range(2000))

    def test_no_reference_leak_over_ten_thousand_awaits_and_failures(self):
        code = textwrap.dedent(
            """
            import asyncio, sys
            import vexo_testing as t
            token = object()
            async def inner():
                return token
            async def main():
                for _ in range(10_000):
                    assert await t.await_one(inner()) is token
                async def boom():
                    raise KeyError(token)
                for _ in range(10_000):
                    try:
                        await t.await_one(boom())
                    except KeyError:
                        pass
            before = sys.getrefcount(token)
            asyncio.run(main())
            print(sys.getrefcount(token) - before)
            """
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "0"


# --- hostile use of the coroutine type: one interpreter per case ----------------------------------
#
# Where the host's own coroutine has an answer, the case runs the same shape on
# a native coroutine and on ours and wants the same outcomes.

HOSTILE_PRELUDE = r'''
import asyncio, gc, inspect, sys, threading, warnings, weakref
import vexo_testing as t

warnings.simplefilter("ignore", RuntimeWarning)  # coroutines dropped unawaited on purpose

async def native_await_one(x):
    return await x

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

ACTIONS = {"send": lambda c: c.send(None), "throw": lambda c: c.throw(ValueError("x")), "close": lambda c: c.close()}

class Reenter:
    """An awaited object that acts on the coroutine awaiting it from inside one of its own methods."""
    def __init__(self, hook, action, seen):
        self.hook, self.action, self.seen, self.coro = hook, action, seen, None
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        return self.send(None)
    def fire(self, where):
        if where == self.hook and self.coro is not None:
            coro, self.coro = self.coro, None
            self.seen.append(outcome(lambda: ACTIONS[self.action](coro)))
    def send(self, value):
        self.fire("send")
        return None  # stays pending
    def throw(self, exc):
        self.fire("throw")
        raise exc
    def close(self):
        self.fire("close")
    def __del__(self):
        self.fire("del")

def reentry(make, hook):
    """For each action, what it gives from the hook, and how the outer call ends."""
    seen = []
    for action in ACTIONS:
        aw = Reenter(hook, action, seen)
        coro = make(aw)
        aw.coro = coro
        del aw
        seen.append(outcome(lambda: coro.send(None)))
        if hook == "throw":
            seen.append(outcome(lambda: coro.throw(KeyError("k"))))
        seen.append(outcome(coro.close))
        seen.append(outcome(lambda: coro.send(None)))
        del coro
        gc.collect()
    return seen

def same_as_native(shape):
    return expect(shape(native_await_one), shape(t.await_one))

async def leaf():
    await asyncio.sleep(0)
    return "leaf"

def nested(n, mixed=False):
    c = leaf()
    for _ in range(n):
        c = t.await_one(native_await_one(c) if mixed else c)
    return c

def deep_run(n, mixed=False):
    return asyncio.run(nested(n, mixed))

def deep_drop(n):
    c = nested(n)
    del c
    return "dropped"

def down(n, _):
    return t.call2(down, n - 1, None) if n else "leaf"

def deep_calls(n):
    """n levels of a function of ours called back from the host: the interpreter's frame limit raised out of the way."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, n + 100))
    try:
        return down(n, None)
    finally:
        sys.setrecursionlimit(limit)

def deep_steps(n):
    """n iterators of ours, each stepping the one before from its key: the frame limit raised out of the way."""
    it = iter([0])
    for _ in range(n):
        it = t.count(1, lambda i, before=it: next(before))
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, n + 100))
    try:
        return next(it)
    finally:
        sys.setrecursionlimit(limit)

def deep_cancel(n):
    async def main():
        task = asyncio.ensure_future(nested(n))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
    return expect("cancelled", asyncio.run(main()))

async def pending():
    await asyncio.sleep(0)

async def immediate(x):
    return x

class Manager(Counted):
    """An async context manager whose value is itself."""
    async def __aenter__(self):
        return self
    async def __aexit__(self, *exc):
        return False

def suspended(coro, holder):
    holder.coro = coro
    coro.send(None)

def dropped_cycles(n):
    """Cycles through what a coroutine holds (its arguments, values kept across an await), dropped n times."""
    first = []
    for i in range(n):
        shapes = [Counted(), Counted(), Manager()]
        shapes[0].coro = t.await_one(shapes[0])  # not started: its argument holds the cycle
        suspended(t.await_all(immediate(shapes[1]), pending()), shapes[1])  # among the results so far
        suspended(t.async_with(shapes[2], lambda value: pending()), shapes[2])  # the manager's value
        if i == 0:
            first = [weakref.ref(s) for s in shapes]
        del shapes
    gc.collect()
    return [r() is None for r in first], Counted.live

def states(make):
    seen = []
    async def body():
        seen.append(inspect.getcoroutinestate(coro))
        await asyncio.sleep(0)
    coro = make(body())
    seen.append(inspect.getcoroutinestate(coro))
    coro.send(None)
    seen.append(inspect.getcoroutinestate(coro))
    seen.append(bool(coro.cr_suspended))
    coro.close()
    seen.append(inspect.getcoroutinestate(coro))
    return seen

def origin(make):
    sys.set_coroutine_origin_tracking_depth(2)
    try:
        def made_here():
            return make(immediate(1))
        coro = made_here()
    finally:
        sys.set_coroutine_origin_tracking_depth(0)
    untracked = make(immediate(2))
    shape = [name for _, _, name in coro.cr_origin], untracked.cr_origin
    for c in (coro, untracked):
        c.close()
    return shape

def second_awaiter(make):
    async def main():
        coro = make(asyncio.sleep(0.01, "done"))
        first = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        async def again():
            return await coro
        try:
            await again()
            second = "returned"
        except BaseException as e:
            second = f"{type(e).__name__}: {e}"
        return second, await first
    return asyncio.run(main())

class NotMade(BaseException):
    def __new__(cls, *args):
        return 5

def throw_arguments(make):
    """What throw() makes of each shape of its arguments, and what the coroutine awaits before and after."""
    seen = []
    shapes = [(), (ValueError, None, None, 4), (ValueError, None, 5), (ValueError("a"), 1), (5,), (int,),
              (NotMade,), (KeyError, ("a",)), (LookupError, KeyError("k")), (KeyError, 3)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for args in shapes:
            coro = make(pending())
            coro.send(None)
            seen.append(type(coro.cr_await).__name__)
            seen.append(outcome(lambda: coro.throw(*args)))
            coro.close()
            seen.append(coro.cr_await)
    return seen

def three_argument_throw(make):
    coro = make(pending())
    coro.send(None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = outcome(lambda: coro.throw(ValueError, ValueError("v"), None))
    return result, [(w.category.__name__, str(w.message)) for w in caught]

def bad_call_names(make):
    """The errors of bad calls whose keyword, or the function's own name, is a str without UTF-8 (a lone surrogate)."""
    seen, name = [], make.__qualname__
    calls = [lambda: make(**{"\udc80": 1}), lambda: make(1, **{"\udc80": 1}), lambda: make(1, 2)]
    try:
        for qualname in ("f", "\udc80"):
            make.__qualname__ = qualname
            seen.extend(outcome(call) for call in calls)
    finally:
        make.__qualname__ = name
    return seen

def after_the_end(make):
    coro = make(immediate(1))
    outcome(lambda: coro.send(None))
    return [outcome(lambda: coro.throw(ValueError("late"))), outcome(coro.close), outcome(lambda: coro.send(None))]

def iterated(make):
    """A coroutine taken as an iterable (an await forgotten) is refused; a @types.coroutine generator yields from it."""
    import types

    def plain():
        return (yield from make(immediate(1)))

    @types.coroutine
    def legacy():
        return (yield from make(immediate(2)))

    async def main():
        return await legacy()

    seen = []
    for take in (iter, list, lambda c: [x for x in c], lambda c: next(plain())):
        coro = make(immediate(0))
        seen.append(outcome(lambda: take(coro)).split(":")[0])
        coro.close()
    return seen, asyncio.run(main())
'''

HOSTILE_SANITY = "expect(3, asyncio.run(t.await_one(immediate(3))))"

HOSTILE = [
    # Re-entry from the awaited object, while the coroutine is inside it or tears its frame down.
    ("reentry-from-send", "same_as_native(lambda make: reentry(make, 'send'))", "ok"),
    ("reentry-from-throw", "same_as_native(lambda make: reentry(make, 'throw'))", "ok"),
    ("reentry-from-close", "same_as_native(lambda make: reentry(make, 'close'))", "ok"),
    ("reentry-from-del", "same_as_native(lambda make: reentry(make, 'del'))", "ok"),
    # Deep chains raise RecursionError, whatever the stack.
    ("deep-chain", "deep_run(100_000)", "RecursionError"),
    ("deep-chain-small-stack", "in_thread(lambda: deep_run(100_000))", "RecursionError"),
    ("deep-mixed-chain", "deep_run(5_000, mixed=True)", "RecursionError"),
    ("deep-mixed-chain-small-stack", "in_thread(lambda: deep_run(5_000, mixed=True))", "RecursionError"),
    ("chain-within-the-limit-small-stack", "expect('leaf', in_thread(lambda: deep_run(150)))", "ok"),
    ("chain-cancelled-small-stack", "in_thread(lambda: deep_cancel(150))", "ok"),
    ("deep-chain-dropped", "deep_drop(100_000)", "ok"),
    ("deep-chain-dropped-small-stack", "in_thread(lambda: deep_drop(100_000))", "ok"),
    # So do deep calls of our functions from host code they call.
    ("deep-calls", "deep_calls(100_000)", "RecursionError"),
    ("deep-calls-small-stack", "in_thread(lambda: deep_calls(100_000))", "RecursionError"),
    ("calls-within-the-limit-small-stack", "expect('leaf', in_thread(lambda: deep_calls(150)))", "ok"),
    ("deep-steps", "deep_steps(100_000)", "RecursionError"),
    ("deep-steps-small-stack", "in_thread(lambda: deep_steps(100_000))", "RecursionError"),
    ("steps-within-the-limit-small-stack", "expect(0, in_thread(lambda: deep_steps(150)))", "ok"),
    # The collector sees what a coroutine holds.
    ("cycles-collected", "expect(([True] * 3, 0), dropped_cycles(10_000))", "ok"),
    # The host's coroutine interface.
    ("states", "same_as_native(states)", "ok"),
    ("origin", "same_as_native(origin)", "ok"),
    ("second-awaiter", "same_as_native(second_awaiter)", "ok"),
    ("three-argument-throw", "same_as_native(three_argument_throw)", "ok"),
    ("throw-arguments", "same_as_native(throw_arguments)", "ok"),
    ("after-the-end", "same_as_native(after_the_end)", "ok"),
    ("bad-call-names", "same_as_native(bad_call_names)", "ok"),
    ("iterated", "expect((['TypeError'] * 4, 2), same_as_native(iterated))", "ok"),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_use_of_the_coroutine_type(run_py, case):
    assert run_alone(run_py, HOSTILE_PRELUDE, case, HOSTILE_SANITY) == []


# --- what the rules of the toolkit's coroutines rest on --------------------------------------------


def test_the_recursion_budget_ends_nested_retrievers_within_a_thread_of_one_mib(run_py_json):
    # kUnitsPerLevel (coro.hpp) weights a level of our nesting by the stack it
    # takes: the deepest nesting the interpreter's budget allows must fit in a
    # thread of 1 MiB, less the 128 KiB kept for unwinding. Measured in the
    # main thread, whose stack is larger: the budget alone ends the chain there.
    out = run_py_json(
        """
        import asyncio, json, logging
        import vexo_testing as t
        from vexo_retrieval.retriever.hierarchical_retriever import (
            HierarchicalRetriever, HierarchicalRetrieverConfig, LevelConfig)

        logging.disable(logging.CRITICAL)

        class Item:
            id, score = "a", 0.5

        class Leaf:
            async def retrieve(self, query, **kwargs):
                addresses.append(t.frame_address())
                return [Item()]

        def nested(depth):
            retriever = Leaf()
            for _ in range(depth):
                level = LevelConfig(name="doc", retriever=retriever, top_k=5, filter_key="k")
                retriever = HierarchicalRetriever(HierarchicalRetrieverConfig(levels=[level]))
            return retriever

        def reaches(depth):
            try:
                asyncio.run(nested(depth).retrieve("q"))
                return True
            except RecursionError:
                return False

        addresses = []
        low, high = 1, 10_000
        while low < high:
            middle = (low + high + 1) // 2
            low, high = (middle, high) if reaches(middle) else (low, middle - 1)
        addresses.clear()
        for depth in (1, low):
            asyncio.run(nested(depth).retrieve("q"))
        print(json.dumps({"deepest": low, "stack": addresses[0] - addresses[1]}))
        """
    )
    assert 1 < out["deepest"] < 10_000, out
    per_level = out["stack"] / (out["deepest"] - 1)
    assert 0 < out["stack"] < (1 << 20) - (128 << 10), f"{out}: {per_level:.0f} bytes of stack a level"


RULE_7_PROGRAM = r"""
// A value made by a conditional inside an await, and the same value named first.
#include <coroutine>
#include <cstdio>

static int made = 0, destroyed = 0;

struct Value {
    explicit Value(int) { ++made; }
    Value(const Value&) { ++made; }
    ~Value() { ++destroyed; }
};

struct Task {
    struct promise_type {
        Task get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() {}
    };
    std::coroutine_handle<promise_type> handle;
};

struct Suspend {
    bool await_ready() { return false; }
    void await_suspend(std::coroutine_handle<>) {}
    void await_resume() {}
};
Suspend use(const Value&) { return {}; }

Task conditional(bool c) { co_await use(c ? Value(1) : Value(2)); }
Task named(bool c) {
    Value value = c ? Value(1) : Value(2);
    co_await use(value);
}

// Destructions beyond constructions over a run to the end.
int excess(Task task) {
    made = destroyed = 0;
    task.handle.resume();
    task.handle.resume();
    task.handle.destroy();
    return destroyed - made;
}

int main() {
#if defined(__clang__)
    int gcc = 0;
#else
    int gcc = __GNUC__;
#endif
    int c = excess(conditional(true)), n = excess(named(true));
    std::printf("%d %d %d\n", gcc, c, n);
}
"""


@pytest.mark.no_extension_code
def test_gxx_12_destroys_a_conditional_temporary_in_an_await_twice(tmp_path):
    # Rule 7 of interop.hpp: a host object destroyed twice is a reference
    # released twice. Named first, the value is destroyed once by any compiler.
    source, program = tmp_path / "rule_7.cpp", tmp_path / "rule_7"
    source.write_text(RULE_7_PROGRAM)
    command = [cxx_compiler(), "-std=c++20", "-O2", str(source), "-o", str(program)]
    built = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert built.returncode == 0, built.stderr
    gcc, conditional, named = map(int, subprocess.run([str(program)], capture_output=True, text=True).stdout.split())
    assert named == 0
    if gcc == 12:
        assert conditional == 1, "this g++ 12 destroys the temporary once: rule 7's claim needs narrowing"
