"""Shared runner of the hostile-input tests.

Each group of cases runs in one fresh interpreter, so a crash shows as a failed
test with its signal (and the last case started, on stderr) instead of killing
the session. A case is (label, expression, want): want names the exception the
expression must raise, or is "ok" (must return) or "any" (must only end in a
Python exception or a result). After the cases, a sanity expression must still
work, twice, and the interpreter must shut down cleanly.
"""

from __future__ import annotations

import json

RUNNER = r'''
import gc, json, sys

RESULTS = []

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
