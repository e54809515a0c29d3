"""Operations run with one allocation of the interpreter failing, for each allocation they make in
turn: each run raises MemoryError (or an error caused by one) and nothing else, the interpreter
survives, and the same objects then give the result they gave before.

Each sweep runs in an interpreter of its own, so a crash fails its case instead of the session."""

from __future__ import annotations

import importlib.util
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs the interpreter's _testcapi (set_nomemory)"
)

SWEEP = """
import asyncio, gc, json, sys, types, warnings
import _testcapi

# Under allocation failure the interpreter crashes in its own warning of a
# coroutine never awaited, and after a failure to make a function (the op
# makes none: its callables are made beforehand).
warnings._warn_unawaited_coroutine = lambda coro: None

{setup}

def drive(value):
    # A coroutine is stepped by hand: what fails is ours, not an event loop's.
    if not isinstance(value, types.CoroutineType) and not hasattr(type(value), "__await__"):
        return value
    step = value.__await__()
    try:
        while True:
            assert step.send(None) is None, "suspended on a future"
    except StopIteration as end:
        return end.value

def from_memory(error):
    seen = 0
    while error is not None and seen < 50:
        if isinstance(error, MemoryError):
            return True
        error, seen = error.__cause__ or error.__context__, seen + 1
    return False

expected = drive(op())
found, n, quiet = [], 0, 0
while quiet < 40:
    prepare()
    error = result = None
    gc.disable()
    try:
        _testcapi.set_nomemory(n, n + 1)
        try:
            result = drive(op())
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as e:
        error = e
    gc.enable()
    quiet = quiet + 1 if error is None else 0
    if error is not None and not from_memory(error):
        found.append(f"allocation {{n}}: {{type(error).__name__}}: {{error}}")
    error = result = None
    again = drive(op())
    if again != expected:
        found.append(f"after allocation {{n}}: {{again!r}} instead of {{expected!r}}")
    n += 1
print(json.dumps(found))
"""

# The dict free list answers most new dicts without an allocation: emptied
# first (the dicts held before are let go, then more are made than it keeps),
# a new dict is an allocation that can fail.
DRAIN_DICTS = "held = None\ndef prepare():\n    global held\n    held = None\n    held = [{} for _ in range(200)]"
NOTHING = "def prepare():\n    pass"

CASES = {
    # A str made from C++ text that cannot be allocated is the host's MemoryError,
    # not a RuntimeError of the binding library.
    "str from C++ text": (
        NOTHING,
        "from vexo_retrieval.chunk_processor.mergers import concatenate\n"
        "def op():\n    return concatenate('-')(['a', 'b', 3])",
    ),
    # A new set, dict or list that cannot be allocated raises; it is never used as a null.
    "new set": (
        NOTHING,
        "from vexo_retrieval.utils.rank_fusion import unique_by_key\n"
        "key = abs\n"
        "def op():\n    return list(unique_by_key([1, 2, 1, 3], key))",
    ),
    "new dict": (
        DRAIN_DICTS,
        "import vexo_testing as t\n"
        "proxy = types.MappingProxyType({'a': 1})\n"
        "def callee(**kwargs):\n    return sorted(kwargs.items())\n"
        "def op():\n    return t.kwargs_of(callee, proxy)",
    ),
    "coroutines awaiting each other": (
        NOTHING,
        "import vexo_testing as t\n"
        "async def leaf():\n    await asyncio.sleep(0)\n    return 5\n"
        "def op():\n    return t.await_frames(leaf(), depth=3)",
    ),
    "attempt of a failing await": (
        NOTHING,
        "import vexo_testing as t\n"
        "async def fail():\n    await asyncio.sleep(0)\n    raise ValueError('no')\n"
        "async def outcome():\n    kind, error = await t.attempt(fail())\n    return kind, type(error).__name__\n"
        "def op():\n    return outcome()",
    ),
    "async with": (
        NOTHING,
        "import vexo_testing as t\n"
        "class Manager:\n"
        "    async def __aenter__(self):\n        await asyncio.sleep(0)\n        return 'v'\n"
        "    async def __aexit__(self, *exc):\n        await asyncio.sleep(0)\n        return False\n"
        "async def body(value):\n    await asyncio.sleep(0)\n    return value + '!'\n"
        "def op():\n    return t.async_with(Manager(), body)",
    ),
    "message template": (NOTHING, "import vexo_testing as t\ndef op():\n    return t.fill('a', 2)"),
    "lazy iterator": (NOTHING, "import vexo_testing as t\ndef op():\n    return list(t.count(5))"),
    "metadata merger": (
        NOTHING,
        "from vexo_retrieval.chunk_processor import ChunkMetadataMerger\n"
        "merger = ChunkMetadataMerger()\n"
        "def op():\n    return merger.merge([{'a': 1, 'b': [1]}, {'a': 2, 'c': 'x'}])",
    ),
    "query transformer without a model": (
        NOTHING,
        "from vexo_retrieval.query_transformer import NoOpQueryTransformer\n"
        "transformer = NoOpQueryTransformer()\n"
        "def op():\n    return transformer.transform(['a', 'b'])",
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_each_allocation_failing_in_turn(name, run_py_json):
    prepare, setup = CASES[name]
    code = SWEEP.format(setup=prepare + "\n\n" + setup)
    assert run_py_json(textwrap.dedent(code)) == []
