"""The toolkit's coroutines under the host's debugging tools: a tracer or a monitoring tool that
raises inside the host code a frame awaits (a debugger stopping, Ctrl-C in a trace function)."""

import asyncio
import sys

import pytest

import vexo_testing as t


class Stopped(Exception):
    """What a debugger's trace function raises to stop the program (as bdb.BdbQuit does)."""


async def awaited():
    await asyncio.sleep(0)
    value = "done"
    await asyncio.sleep(0)
    return value


def by_settrace(event, raise_at):
    """sys.settrace, raising at the n-th `event` of awaited()."""
    seen = [0]

    def trace(frame, ev, arg):
        if ev == event and frame.f_code is awaited.__code__:
            seen[0] += 1
            if seen[0] == raise_at[0]:
                raise raise_at[1]
        return trace

    previous = sys.gettrace()
    sys.settrace(trace)
    return lambda: sys.settrace(previous)


def by_monitoring(event, raise_at):
    """A sys.monitoring tool, raising at the n-th `event` of awaited()."""
    mon = sys.monitoring
    tool = next(i for i in (3, 4) if mon.get_tool(i) is None)
    ev = getattr(mon.events, event)
    seen = [0]

    def callback(code, *rest):
        if code is awaited.__code__:
            seen[0] += 1
            if seen[0] == raise_at[0]:
                raise raise_at[1]

    mon.use_tool_id(tool, "diagnostic-modes-test")
    mon.register_callback(tool, ev, callback)
    mon.set_events(tool, ev)

    def stop():
        mon.set_events(tool, 0)
        mon.register_callback(tool, ev, None)
        mon.free_tool_id(tool)

    return stop


@pytest.mark.parametrize(
    "hook, event, error",
    [
        (by_settrace, "call", Stopped),
        (by_settrace, "line", KeyboardInterrupt),
        (by_settrace, "return", Stopped),
        (by_monitoring, "PY_RESUME", Stopped),
        (by_monitoring, "PY_YIELD", KeyboardInterrupt),
        (by_monitoring, "PY_RETURN", Stopped),
    ],
)
def test_a_hook_raising_in_awaited_code_ends_the_await_with_its_error(hook, event, error):
    # Every event of awaited() in turn, then one past the last: each run ends
    # with the hook's error, or with the result once the hook no longer fires;
    # the frame that awaited it is unwound either way.
    outcomes = []
    for n in range(1, 12):
        sink = []
        stop = hook(event, (n, error(f"at {n}")))
        try:
            outcome = asyncio.run(t.await_lambda_frame(awaited(), sink))
        except error as caught:
            outcome = str(caught)
        finally:
            stop()
        assert sink == ["released"], (n, outcome)
        outcomes.append(outcome)
    raised = [o for o in outcomes if o != "done"]
    assert raised and raised == [f"at {n}" for n in range(1, len(raised) + 1)]
    assert outcomes[len(raised) :] == ["done"] * (len(outcomes) - len(raised))
