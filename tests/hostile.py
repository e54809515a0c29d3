"""Shared runner of the hostile-input tests.

Each group of cases runs in one fresh interpreter, so a crash shows as a failed
test with its signal (and the last case started, on stderr) instead of killing
the session. A case is (label, expression, want): want names the exception the
expression must raise, or is "ok" (must return) or "any" (must only end in a
Python exception or a result). After the cases, a sanity expression must still
work, twice, and the interpreter must shut down cleanly. The helpers defined
in the runner (outcome, with_builtin, restricted, in_thread, Counted) serve
every prelude; run_alone runs one case in an interpreter of its own.
"""

from __future__ import annotations

import json

RUNNER = r'''
import builtins, gc, json, sys, threading

RESULTS = []

def outcome(call):
    """How call() ends: "returned", or the type and text of what it raised (any BaseException)."""
    try:
        call()
        return "returned"
    except BaseException as e:
        return f"{type(e).__name__}: {e}"

def with_builtin(name, value, fn):
    """fn() while builtins.<name> is replaced by value; it must give what it gives otherwise."""
    expected = fn()
    saved = getattr(builtins, name)
    setattr(builtins, name, value)
    try:
        got = fn()
    finally:
        setattr(builtins, name, saved)
    if got != expected:
        raise AssertionError(f"with {name} replaced: expected {expected!r}, got {got!r}")
    return got

def restricted(source, **names):
    """The value of the expression `source`, evaluated in a frame with empty __builtins__."""
    scope = {"__builtins__": {}, **names}
    exec("result = " + source, scope)
    return scope["result"]

class Counted(str):
    """A str that counts its live instances: what a cycle test expects to see collected."""
    live = 0
    def __new__(cls, text=""):
        Counted.live += 1
        return super().__new__(cls, text)
    def __del__(self):
        Counted.live -= 1

def in_thread(fn, stack=1 << 20):
    """fn() in a thread with a small stack: its result, or what it raised, raised here."""
    out = []
    def body():
        try:
            out.append((True, fn()))
        except BaseException as e:
            out.append((False, e))
    threading.stack_size(stack)
    try:
        worker = threading.Thread(target=body)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(0)
    ok, value = out[0]
    if not ok:
        raise value
    return value

def run(label, make):
    sys.stderr.write(f"CASE {label}\n")
    sys.stderr.flush()
    try:
        make()
        RESULTS.append([label, "ok", []])
    except Exception as exc:
        RESULTS.append([label, "raised", [c.__name__ for c in type(exc).__mro__]])
    gc.collect()
'''


def program(prelude: str, cases, sanity: str) -> str:
    lines = [RUNNER, prelude]
    for label, expression, _ in cases:
        lines.append(f"run({label!r}, lambda: {expression})")
    lines.append(f"run('sanity', lambda: {sanity})")
    lines.append(f"run('sanity-again', lambda: {sanity})")
    lines.append("print(json.dumps(RESULTS))")
    return "\n".join(lines)


def run_alone(run_py, prelude: str, case, sanity: str, **options) -> list:
    """Runs one case in an interpreter of its own: its mismatches ([] when it holds)."""
    options.setdefault("flags", ("-X", "dev"))
    return mismatches(run_py(program(prelude, [case], sanity), **options), [case])


def mismatches(output: str, cases) -> list:
    """The cases whose outcome differs from what they want; [] when all hold."""
    results = {label: (outcome, mro) for label, outcome, mro in json.loads(output.strip().splitlines()[-1])}
    expected = {label: want for label, _, want in cases}
    expected["sanity"] = expected["sanity-again"] = "ok"
    found = [] if set(results) == set(expected) else [("labels", sorted(set(expected) ^ set(results)))]
    for label, want in expected.items():
        outcome, mro = results.get(label, ("missing", []))
        if want == "any":
            continue
        if want == "ok" and outcome != "ok":
            found.append((label, "expected a result", mro[:1]))
        elif want != "ok" and want not in mro:
            found.append((label, f"expected {want}", mro[:1] if mro else "returned normally"))
    return found
