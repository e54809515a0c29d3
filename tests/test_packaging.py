"""What the package declares about the interpreters it is built for."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sysconfig
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent


def declared_minors() -> range:
    """The 3.x minors that requires-python admits: a lower and an upper bound, both needed."""
    spec = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["requires-python"]
    bounds = {}
    for clause in spec.split(","):
        m = re.fullmatch(r"\s*(>=|<)\s*3\.(\d+)\s*", clause)
        assert m, f"requires-python clause {clause!r} is not a bound on a 3.x minor"
        bounds[m[1]] = int(m[2])
    assert set(bounds) == {">=", "<"}, f"requires-python {spec!r} must bound the range on both sides"
    return range(bounds[">="], bounds["<"])


@pytest.mark.no_extension_code
@pytest.mark.parametrize("minor", [12, 13, 14, 15])
def test_the_toolkit_compiles_for_exactly_the_declared_pythons(minor, tmp_path):
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if not compiler:
        pytest.skip("no C++ compiler")
    probe = tmp_path / "probe.cpp"
    # The interpreter's headers at hand, claiming another version: only the
    # check of the version can tell them apart.
    probe.write_text(
        "#include <Python.h>\n"
        "#undef PY_VERSION_HEX\n"
        f"#define PY_VERSION_HEX 0x03{minor:02X}00F0\n"
        '#include "interop/cpython.hpp"\n'
    )
    proc = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", f"-I{REPO / 'src'}", f"-I{sysconfig.get_paths()['include']}", str(probe)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if minor in declared_minors():
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode != 0 and "port src/interop/cpython.hpp" in proc.stderr, proc.stderr
