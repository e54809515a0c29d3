"""The toolkit's async building blocks, driven by real asyncio: each behaves as the Python statement or call it stands for."""

import asyncio
import gc
import inspect
import sys
import types
import warnings
import weakref

import pytest

from interop_helpers import immediate, run, value_after_yield
import vexo_testing as t
from vexo_retrieval.retriever.retriever import BaseRetriever


async def fail(exc):
    await asyncio.sleep(0)
    raise exc


class Spot:
    """Where a test parks an await: `await spot.wait("name")` until cancelled or released."""

    def __init__(self):
        self.at = None
        self.events = []
        self.release = None

    async def wait(self, name):
        self.at = name
        self.release = asyncio.get_running_loop().create_future()
        try:
            return await self.release
        except BaseException as e:
            self.events.append((name, type(e).__name__))
            raise


async def cancel_and_await(spot, name, coro):
    """Runs coro as a task, cancels it once it waits at `name`, and awaits the task."""
    task = asyncio.ensure_future(coro)
    while spot.at != name:
        assert not task.done(), task
        await asyncio.sleep(0)
    task.cancel()
    return await task


async def cancel_at(spot, name, coro):
    """cancel_and_await, which must end in CancelledError (returned)."""
    with pytest.raises(asyncio.CancelledError) as caught:
        await cancel_and_await(spot, name, coro)
    return caught.value


async def sleep_noting_close(notes):
    try:
        await asyncio.sleep(0)
    finally:
        notes.append("closed")


def suspend_and_drop(coro, how):
    """Runs coro to its first suspension, then closes it or leaves it to the collector."""
    coro.send(None)
    if how == "close":
        coro.close()
        return
    ref = weakref.ref(coro)
    del coro
    gc.collect()
    assert ref() is None


@pytest.fixture
def unraisable(monkeypatch):
    """The errors reported through sys.unraisablehook while the test runs."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


def tracebacks(exc):
    tb, out = exc.__traceback__, []
    while tb is not None:
        out.append(tb)
        tb = tb.tb_next
    return out


def assert_no_never_awaited(records):
    assert not [w for w in records if "never awaited" in str(w.message)]


# ---------------------------------------------------------------------------


class TestFrames:
    @pytest.mark.parametrize("depth", [1, 3, 200])
    @pytest.mark.parametrize("inner", [value_after_yield, immediate])
    def test_frames_await_frames(self, depth, inner):
        assert run(t.await_frames(inner("v"), depth=depth)) == "v"

    def test_error_is_the_same_instance_through_frames(self):
        err = KeyError("k")
        with pytest.raises(KeyError) as caught:
            run(t.await_frames(fail(err), depth=5))
        assert caught.value is err

    def test_cancellation_reaches_the_innermost_await_and_unwinds(self):
        spot, sink = Spot(), []

        async def main():
            await cancel_at(spot, "inner", t.await_lambda_frame(spot.wait("inner"), sink))

        run(main())
        assert spot.events == [("inner", "CancelledError")]
        assert sink == ["released"]

    @pytest.mark.parametrize("drop", ["close", "collect"])
    def test_close_and_collection_of_a_suspended_frame(self, drop):
        sink, notes = [], []
        suspend_and_drop(t.await_lambda_frame(sleep_noting_close(notes), sink), drop)
        assert (sink, notes) == (["released"], ["closed"])


class TestAttempt:
    def test_result_and_error_become_an_outcome(self):
        err = ValueError("x")
        assert run(t.attempt(value_after_yield(3))) == ("ok", 3)
        assert run(t.attempt(fail(err))) == ("error", err)

    def test_a_non_awaitable_is_a_recorded_type_error(self):
        kind, exc = run(t.attempt(42))
        assert kind == "error" and isinstance(exc, TypeError)
        assert "can't be awaited" in str(exc)

    def test_cancellation_is_recorded_too(self):
        spot = Spot()
        kind, exc = run(cancel_and_await(spot, "body", t.attempt(spot.wait("body"))))
        assert kind == "error" and isinstance(exc, asyncio.CancelledError)


# ---------------------------------------------------------------------------


class Manager:
    """An async context manager that records its calls and can wait, raise or suppress."""

    def __init__(self, spot=None, wait_in=(), suppress=False, exit_raises=None):
        self.spot, self.wait_in = spot, wait_in
        self.suppress, self.exit_raises = suppress, exit_raises
        self.calls = []

    async def __aenter__(self):
        self.calls.append("enter")
        if "enter" in self.wait_in:
            await self.spot.wait("enter")
        return "value"

    async def __aexit__(self, exc_type, exc, tb):
        self.calls.append(("exit", exc_type, exc, tb))
        if "exit" in self.wait_in:
            await self.spot.wait("exit")
        if self.exit_raises:
            raise self.exit_raises
        return self.suppress


async def python_async_with(cm, body):
    async with cm as value:
        return await body(value)


def raising(err):
    async def body(value):
        await asyncio.sleep(0)
        raise err

    return body


class TestAsyncWith:
    def test_value_goes_to_the_body_and_its_result_comes_back(self):
        cm = Manager()
        assert run(t.async_with(cm, value_after_yield)) == "value"
        assert cm.calls == ["enter", ("exit", None, None, None)]

    @pytest.mark.parametrize("suppress", [False, True, 1, "", None])
    def test_body_error_reaches_aexit_which_may_suppress_it(self, suppress):
        err = KeyError("body")
        for with_ in (t.async_with, python_async_with):
            cm = Manager(suppress=suppress)
            if suppress:
                assert run(with_(cm, raising(err))) is None
            else:
                with pytest.raises(KeyError) as caught:
                    run(with_(cm, raising(err)))
                assert caught.value is err
            (_, exc_type, exc, tb), = cm.calls[1:]
            assert (exc_type, exc) == (KeyError, err) and tb is not None
            assert tb in tracebacks(err)

    def test_aexit_error_replaces_the_body_error_as_its_context(self):
        body_err, exit_err = KeyError("body"), OSError("exit")
        with pytest.raises(OSError) as caught:
            run(t.async_with(Manager(exit_raises=exit_err), raising(body_err)))
        assert caught.value is exit_err and caught.value.__context__ is body_err

    def test_aenter_error_skips_aexit(self):
        class Refusing(Manager):
            async def __aenter__(self):
                raise PermissionError("no")

        cm = Refusing()
        with pytest.raises(PermissionError):
            run(t.async_with(cm, value_after_yield))
        assert cm.calls == []

    def test_special_methods_are_looked_up_on_the_type(self):
        cm = Manager()
        cm.__aenter__ = cm.__aexit__ = None  # ignored, as by the statement
        assert run(t.async_with(cm, value_after_yield)) == "value"

    @pytest.mark.parametrize(
        "cm",
        [
            object(),
            type("OnlyEnter", (), {"__aenter__": lambda self: immediate(1)})(),
            type("SyncEnter", (), {"__aenter__": lambda self: 1, "__aexit__": lambda self, *a: immediate(None)})(),
            type("SyncExit", (), {"__aenter__": lambda self: immediate(1), "__aexit__": lambda self, *a: None})(),
        ],
        ids=["no-protocol", "no-aexit", "aenter-not-awaitable", "aexit-not-awaitable"],
    )
    def test_protocol_errors_are_the_statements(self, cm):
        with pytest.raises(TypeError) as ours:
            run(t.async_with(cm, value_after_yield))
        with pytest.raises(TypeError) as theirs:
            run(python_async_with(cm, value_after_yield))
        assert str(ours.value) == str(theirs.value)

    def test_cancellation_in_aenter_skips_aexit(self):
        spot = Spot()
        cm = Manager(spot, wait_in=("enter",))
        run(cancel_at(spot, "enter", t.async_with(cm, value_after_yield)))
        assert cm.calls == ["enter"]

    def test_cancellation_in_the_body_reaches_aexit_then_the_caller(self):
        spot = Spot()
        cm = Manager(spot)
        exc = run(cancel_at(spot, "body", t.async_with(cm, lambda v: spot.wait("body"))))
        (_, exc_type, seen, _), = cm.calls[1:]
        assert exc_type is asyncio.CancelledError and seen is exc

    def test_cancellation_in_aexit_propagates(self):
        spot = Spot()
        cm = Manager(spot, wait_in=("exit",))
        run(cancel_at(spot, "exit", t.async_with(cm, value_after_yield)))
        assert spot.events == [("exit", "CancelledError")]

    def test_aexit_may_suppress_cancellation_as_in_python(self):
        spot = Spot()
        assert run(cancel_and_await(spot, "body", t.async_with(Manager(suppress=True), lambda v: spot.wait("body")))) is None

    @pytest.mark.parametrize("drop", ["close", "collect"])
    def test_closing_a_suspended_frame_exits_with_generator_exit(self, drop, unraisable):
        cm = Manager()
        suspend_and_drop(t.async_with(cm, lambda v: asyncio.sleep(0)), drop)
        (_, exc_type, exc, _), = cm.calls[1:]
        assert exc_type is GeneratorExit and isinstance(exc, GeneratorExit)
        assert unraisable == []

    @pytest.mark.parametrize("drop", ["close", "collect"])
    def test_an_exit_that_fails_while_the_frame_is_closed_reaches_the_caller_of_close(self, drop, unraisable):
        # As with a def's `async with`: close() raises what __aexit__ raised;
        # a frame left to the collector reports it as unraisable.
        seen = []
        for with_ in (t.async_with, python_async_with):
            unraisable.clear()
            cm = Manager(exit_raises=KeyError("exit"))
            try:
                suspend_and_drop(with_(cm, lambda v: asyncio.sleep(0)), drop)
                raised = None
            except KeyError as e:
                raised = e
            seen.append((repr(raised), [repr(e) for e in unraisable], cm.calls[1][1]))
        assert seen[0] == seen[1]
        assert seen[0][2] is GeneratorExit

    def test_lock_is_held_by_the_body_and_released_however_it_ends(self):
        async def main():
            lock = asyncio.Lock()

            async def body(value):
                assert value is None and lock.locked()
                await asyncio.sleep(0)
                return "done"

            assert await t.async_with(lock, body) == "done"
            with pytest.raises(KeyError):
                await t.async_with(lock, raising(KeyError("x")))
            spot = Spot()
            await cancel_at(spot, "body", t.async_with(lock, lambda v: spot.wait("body")))
            return lock.locked()

        assert run(main()) is False

    def test_lock_is_released_when_the_suspended_frame_is_closed(self):
        async def main():
            lock = asyncio.Lock()
            coro = t.async_with(lock, lambda v: asyncio.sleep(0))
            coro.send(None)
            assert lock.locked()
            coro.close()
            return lock.locked()

        assert run(main()) is False

    def test_aiohttp_session_and_response(self):
        aiohttp = pytest.importorskip("aiohttp")
        from aiohttp import web

        async def hello(request):
            return web.Response(text="hello " + request.query.get("who", ""))

        async def main():
            app = web.Application()
            app.router.add_get("/", hello)
            runner = web.AppRunner(app)
            await runner.setup()
            site = web.TCPSite(runner, "127.0.0.1", 0)
            await site.start()
            port = site._server.sockets[0].getsockname()[1]
            try:
                session = aiohttp.ClientSession()

                async def use(s):
                    return await t.async_with(s.get(f"http://127.0.0.1:{port}/", params={"who": "x"}), lambda r: r.text())

                text = await t.async_with(session, use)
                return text, session.closed
            finally:
                await runner.cleanup()

        assert run(main()) == ("hello x", True)


# ---------------------------------------------------------------------------
# A generator of a @types.coroutine function: `await` drives it as it is,
# wherever the toolkit awaits (a hook of a host subclass may be one).


@types.coroutine
def legacy(value):
    """A generator-based coroutine: waits one turn of the loop, then gives value."""
    yield
    return value


class LegacyManager(Manager):
    """Its __aenter__ and __aexit__ give generator-based coroutines."""

    def __aenter__(self):
        self.calls.append("enter")
        return legacy("value")

    def __aexit__(self, exc_type, exc, tb):
        self.calls.append(("exit", exc_type))
        return legacy(self.suppress)


class LegacyRetriever(BaseRetriever):
    @types.coroutine
    def _retrieve_single(self, query=None, query_filter=None, **kwargs):
        yield
        return [query]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: t.await_one(legacy(7)), 7),
        (lambda: t.attempt(legacy(7)), ("ok", 7)),
        (lambda: t.gather(lambda: legacy(1), lambda: legacy(2)), [1, 2]),
        (lambda: LegacyRetriever().retrieve("q"), ["q"]),
        (lambda: LegacyRetriever().retrieve(["a", "b"]), [["a"], ["b"]]),
    ],
    ids=["await", "attempt", "gather", "retriever-hook", "retriever-hook-per-query"],
)
def test_a_generator_based_coroutine_is_awaited_as_await_takes_it(make, expected):
    assert run(make()) == expected


def test_asyncio_functions_patched_at_the_first_use_are_honoured_then_and_not_kept(run_py_json):
    # asyncio.gather (a batch retrieval) and asyncio.Lock (a lock remade for
    # another loop) are read at each use, as a def reads them.
    out = run_py_json(
        """
        import asyncio, json
        from vexo_retrieval.retriever import NimbrelWebRetriever
        from vexo_retrieval.retriever.retriever import BaseRetriever

        class Echo(BaseRetriever):
            async def _retrieve_single(self, query=None, query_filter=None, **kwargs):
                return [query]

        calls = []
        real_gather, real_lock = asyncio.gather, asyncio.Lock

        def gather(*aws, **kwargs):
            calls.append("gather")
            return real_gather(*aws, **kwargs)

        class Lock(real_lock):
            def __init__(self):
                calls.append("lock")
                super().__init__()

        class Client:
            async def authenticate(self, token):
                pass

        async def remade_lock(retriever):
            # A lock bound to a loop that is not running is made anew.
            other = asyncio.new_event_loop()
            retriever._auth_lock._loop = other
            retriever._authenticated = False
            await retriever._ensure_authenticated()
            other.close()

        seen = []
        retriever = NimbrelWebRetriever(base_url="http://h", token="t")
        retriever.client = Client()
        for patched in (True, False):
            asyncio.gather, asyncio.Lock = (gather, Lock) if patched else (real_gather, real_lock)
            asyncio.run(Echo().retrieve(["a", "b"]))
            asyncio.run(remade_lock(retriever))
            seen.append(calls[:])
            calls.clear()
        print(json.dumps(seen))
        """
    )
    assert out == [["gather", "lock"], []]


@pytest.mark.parametrize("body", [value_after_yield, raising(KeyError("body"))], ids=["returns", "raises"])
@pytest.mark.parametrize("suppress", [False, True])
def test_async_with_takes_generator_based_enter_and_exit(body, suppress):
    def outcome(with_):
        cm = LegacyManager(suppress=suppress)
        try:
            result = run(with_(cm, body))
        except KeyError as error:
            result = error
        return result, cm.calls

    assert outcome(t.async_with) == outcome(python_async_with)


@pytest.mark.parametrize("drop", ["close", "collect"])
def test_closing_in_the_body_runs_a_generator_based_exit_that_does_not_wait(drop, unraisable):
    class Exiting(Manager):
        @types.coroutine
        def __aexit__(self, exc_type, exc, tb):
            self.calls.append(("exit", exc_type))
            return (yield from ())  # returns at once

    cm = Exiting()
    suspend_and_drop(t.async_with(cm, lambda v: asyncio.sleep(0)), drop)
    assert cm.calls == ["enter", ("exit", GeneratorExit)] and unraisable == []


# ---------------------------------------------------------------------------


async def contended(lock):
    """Binds `lock` to the running loop: a second acquirer has to wait on it."""
    async with lock:
        waiter = asyncio.ensure_future(lock.acquire())
        await asyncio.sleep(0)
    await waiter
    lock.release()


def bound_to_a_gone_loop():
    lock = asyncio.Lock()
    run(contended(lock))
    return lock


@pytest.mark.parametrize(
    "make, replaced",
    [
        (asyncio.Lock, False),  # never contended: bound to no loop yet
        (bound_to_a_gone_loop, True),
        (lambda: types.SimpleNamespace(_loop="not a loop"), False),
        (object, False),
    ],
    ids=["unbound", "bound-to-a-gone-loop", "loop-not-a-loop", "no-loop"],
)
def test_loop_lock_replaces_only_a_lock_of_another_loop(make, replaced):
    owner = types.SimpleNamespace(_lock=make())
    old = owner._lock

    async def main():
        got = t.loop_lock(owner)
        assert got is owner._lock and (got is not old) == replaced
        if replaced:
            assert isinstance(got, asyncio.Lock)
            await contended(got)  # usable under this loop, and now bound to it
            assert t.loop_lock(owner) is got

    run(main())


class TestGather:
    def test_results_in_order_from_coroutines_frames_and_futures(self):
        async def main():
            fut = asyncio.get_running_loop().create_future()
            fut.set_result("f")
            return await t.gather(lambda: value_after_yield(1), 3, lambda: fut, lambda: immediate(2))

        assert run(main()) == [1, 3, "f", 2]

    def test_empty(self):
        assert run(t.gather()) == []

    def test_first_failure_propagates_and_others_still_run(self):
        err, done = ValueError("first"), []

        async def slow():
            await asyncio.sleep(0.01)
            done.append(True)

        async def main():
            with pytest.raises(ValueError) as caught:
                await t.gather(lambda: fail(err), slow)
            assert caught.value is err
            await asyncio.sleep(0.05)

        run(main())
        assert done == [True]

    def test_return_exceptions(self):
        err = ValueError("x")
        assert run(t.gather(lambda: fail(err), lambda: immediate(1), return_exceptions=True)) == [err, 1]

    @pytest.mark.parametrize("bad", ["raises", "not-awaitable"])
    def test_failure_while_building_closes_what_was_never_gathered(self, bad):
        started, made = [], []

        async def child():
            started.append(True)

        def factory():
            made.append(child())
            return made[-1]

        def broken():
            if bad == "raises":
                raise LookupError("child cannot be asked")
            return [1, 2]  # a sync result, not an awaitable

        async def main():
            with pytest.raises(LookupError if bad == "raises" else TypeError) as caught:
                await t.gather(factory, factory, broken, factory)
            await asyncio.sleep(0)
            return caught.value

        with warnings.catch_warnings(record=True) as records:
            warnings.simplefilter("always")
            exc = run(main())
            gc.collect()
        if bad == "not-awaitable":
            with pytest.raises(TypeError) as theirs:
                run(asyncio.gather(*[1]))
            assert str(exc) == str(theirs.value)
        assert len(made) == 2 and started == []
        assert all(inspect.getcoroutinestate(c) == inspect.CORO_CLOSED for c in made)
        assert_no_never_awaited(records)

    def test_a_gather_that_cannot_be_made_closes_every_child(self, monkeypatch):
        made = []

        async def child():
            raise AssertionError("never started")

        def factory():
            made.append(child())
            return made[-1]

        async def main():
            monkeypatch.delattr(asyncio, "gather")
            try:
                with pytest.raises(ImportError):
                    await t.gather(factory, factory)
            finally:
                monkeypatch.undo()

        with warnings.catch_warnings(record=True) as records:
            warnings.simplefilter("always")
            run(main())
            gc.collect()
        assert len(made) == 2
        assert all(inspect.getcoroutinestate(c) == inspect.CORO_CLOSED for c in made)
        assert_no_never_awaited(records)

    def test_cancelling_the_await_cancels_every_child(self):
        spot_a, spot_b = Spot(), Spot()

        async def main():
            task = asyncio.ensure_future(t.gather(lambda: spot_a.wait("a"), lambda: spot_b.wait("b")))
            while spot_a.at is None or spot_b.at is None:
                await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(main())
        assert spot_a.events == [("a", "CancelledError")] and spot_b.events == [("b", "CancelledError")]


# ---------------------------------------------------------------------------


def test_no_reference_leaks_over_ten_thousand_rounds(run_py_json):
    out = run_py_json(
        """
        import asyncio, gc, json, sys, weakref
        import vexo_testing as t

        class Token:
            pass

        live = weakref.WeakSet()

        def token():
            tok = Token()
            live.add(tok)
            return tok

        class CM:
            def __init__(self):
                live.add(self)
            async def __aenter__(self):
                return token()
            async def __aexit__(self, *exc):
                return isinstance(exc[1], KeyError)

        async def ok(value=None):
            await asyncio.sleep(0)
            return token()

        async def boom(value=None):
            await asyncio.sleep(0)
            raise KeyError(token())

        async def forever(value=None):
            await asyncio.sleep(10)

        async def main():
            lock = asyncio.Lock()
            for i in range(10_000):
                await t.await_frames(ok(), depth=2)
                await t.attempt(boom())
                await t.async_with(CM(), ok)
                await t.async_with(CM(), boom)  # suppressed
                await t.async_with(lock, ok)
                await t.gather(ok, ok, 1)
                try:
                    await t.gather(ok, lambda: 1)
                except TypeError:
                    pass
                if i % 10 == 0:
                    task = asyncio.ensure_future(t.async_with(CM(), forever))
                    await asyncio.sleep(0)
                    task.cancel()
                    try:
                        await task
                    except asyncio.CancelledError:
                        pass

        asyncio.run(main())
        gc.collect()
        print(json.dumps({"live": len(live)}))
        """
    )
    assert out == {"live": 0}
