"""Shared fixtures for the host-side tests."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

# The test extension (vexo_testing: the toolkit's probes) is built by
# scripts/setup into build/testing, never installed. It goes last on the path,
# so a directory given in PYTHONPATH (the sanitizer build) is found first; the
# interpreters the tests start inherit it.
TEST_EXTENSION_DIR = str(Path(__file__).resolve().parent.parent / "build" / "testing")
if TEST_EXTENSION_DIR not in sys.path:
    sys.path.append(TEST_EXTENSION_DIR)
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), TEST_EXTENSION_DIR) if p)
# The stub generator, which the stub and docstring tests drive as a module.
SCRIPTS_DIR = str(Path(__file__).resolve().parent.parent / "scripts")
if SCRIPTS_DIR not in sys.path:
    sys.path.append(SCRIPTS_DIR)


def pytest_configure(config):
    import importlib.util

    if importlib.util.find_spec("vexo_testing") is None:
        raise pytest.UsageError("The test extension vexo_testing is not built: run scripts/setup.")
    config.addinivalue_line(
        "markers",
        "no_extension_code: runs none of the extension's code (compiles its headers, type-checks its stubs), "
        "so the pass over the sanitizer build leaves it to the release pass",
    )


def sanitizer_build_loaded() -> bool:
    """Whether the extension on the path is the sanitizer build (scripts/test's second pass)."""
    import importlib.util

    spec = importlib.util.find_spec("vexo_retrieval")
    return spec is not None and "sanitize" in Path(spec.origin or "").parts


def pytest_collection_modifyitems(config, items):
    """The release pass alone runs what loads none of the extension's code. With pytest-xdist
    (scripts/test runs it with --dist loadgroup), the tests that share a module-scoped fixture (a
    server, a database, generated files) go to one worker, which makes it once."""
    if sanitizer_build_loaded():
        done = pytest.mark.skip(reason="runs none of the extension's code: checked on the release build")
        for item in items:
            if item.get_closest_marker("no_extension_code"):
                item.add_marker(done)
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        if info and any(defs[-1].scope == "module" for defs in info.name2fixturedefs.values() if defs):
            item.add_marker(pytest.mark.xdist_group(item.nodeid.split("::")[0]))


def own_names(cls) -> list[str]:
    """The names a class defines itself, dunders left out but __init__."""
    return [n for n in vars(cls) if not (n.startswith("__") and n.endswith("__")) or n == "__init__"]


class LooseName(str):
    """A keyword name that the host's == finds equal to "threshold"."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return other == "threshold" or str.__eq__(self, other)


def check_method(cls, name: str, signature: str, is_coroutine: bool) -> None:
    """A method's shape as a signature table pins it: its untyped signature,
    whether it is a coroutine function, and its qualified name."""
    import inspect

    method = getattr(cls, name)
    assert untyped(method) == signature
    assert inspect.iscoroutinefunction(method) is is_coroutine
    assert method.__qualname__ == f"{cls.__qualname__}.{name}"


def untyped(fn) -> str:
    """The signature of ``fn`` as text, without its annotations: the shape
    (names, kinds, defaults) that signature tables pin."""
    import inspect

    sig = inspect.signature(fn)
    params = [p.replace(annotation=inspect.Parameter.empty) for p in sig.parameters.values()]
    return str(sig.replace(parameters=params, return_annotation=inspect.Signature.empty))


class Item:
    """Smallest object that can be fused: an ``id`` and a writable ``score``."""

    __slots__ = ("id", "score")

    def __init__(self, id, score=None):
        self.id = id
        self.score = score

    def __repr__(self):
        return f"Item({self.id!r}, score={self.score!r})"


@pytest.fixture
def item():
    """Factory for light fusable items: ``item("a", score=0.3)``."""
    return Item


@pytest.fixture
def chunk():
    """Factory for real ``Chunk`` records: ``chunk("a", score=0.3)``."""
    from vexo_core.schema import Chunk

    def make(id, score=None, content=None, metadata=None):
        return Chunk(
            id=id,
            content=f"content of {id}" if content is None else content,
            metadata={} if metadata is None else metadata,
            score=score,
        )

    return make


def _describe_exit(returncode: int) -> str:
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def run_snippet(code: str, timeout: float = 600, flags: tuple[str, ...] = ()) -> str:
    """Run ``code`` in a fresh interpreter of this environment and return its stdout.

    A non-zero exit (an uncaught error, or a signal when the interpreter dies)
    fails the calling test with the tail of stderr, so a crash is reported
    rather than taking the test session down with it. ``flags`` are extra
    interpreter options, e.g. ``("-X", "dev")`` for the debug memory hooks.
    """
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=tempfile.gettempdir(),
    )
    if proc.returncode != 0:
        pytest.fail(
            f"subprocess {_describe_exit(proc.returncode)}\n"
            f"--- stdout (tail) ---\n{proc.stdout[-3000:]}\n"
            f"--- stderr (tail) ---\n{proc.stderr[-6000:]}",
            pytrace=False,
        )
    return proc.stdout


@pytest.fixture
def run_py():
    """``run_py(code) -> stdout`` of ``code`` run in a fresh interpreter."""
    return run_snippet


@pytest.fixture
def run_py_json():
    """Like ``run_py``, for snippets whose last stdout line is one JSON document."""

    def run(code: str, timeout: float = 600, flags: tuple[str, ...] = ()):
        out = run_snippet(code, timeout=timeout, flags=flags)
        lines = out.strip().splitlines()
        assert lines, "the subprocess printed nothing"
        return json.loads(lines[-1])

    return run


def install_fake_module(monkeypatch, name: str, **attrs):
    """Put a module named ``name`` holding ``attrs`` in sys.modules for this test,
    findable by the import system's package checks (it has a spec)."""
    import importlib.machinery
    import sys
    import types

    module = types.ModuleType(name)
    module.__spec__ = importlib.machinery.ModuleSpec(name, None)
    module.__dict__.update(attrs)
    monkeypatch.setitem(sys.modules, name, module)
    return module
