"""The schema package surface (vexo_retrieval.schema).

Module state is per process, so each check runs in a fresh interpreter.
"""

from __future__ import annotations

import pytest


# The library's modules currently loaded, sorted.
OURS = "sorted(m for m in list(sys.modules) if m == 'vexo_retrieval' or m.startswith('vexo_retrieval.'))"


def test_schema_package_surface_logs_nothing_on_import(run_py_json):
    got = run_py_json(
        """
        import io, json, logging
        stream = io.StringIO()
        logging.basicConfig(level=logging.DEBUG, stream=stream, force=True)
        ns = {}
        exec("from vexo_retrieval.schema import *", ns)
        ns.pop("__builtins__")
        import vexo_retrieval.schema as s
        from vexo_retrieval.schema import media_utils as m
        print(json.dumps({
            "star": sorted(ns),
            "all": s.__all__,
            "same": ns["get_media_metadata"] is m.get_media_metadata and ns["get_image_metadata"] is m.get_image_metadata,
            "log": [line for line in stream.getvalue().splitlines() if "vexo_retrieval" in line or "deprecated" in line],
        }))
        """
    )
    assert got == {
        "star": ["get_image_metadata", "get_media_metadata"],
        "all": ["get_image_metadata", "get_media_metadata"],
        "same": True,
        "log": [],
    }


@pytest.mark.parametrize("blocked", ["vexo_core.logging", "vexo_core.schema", "vexo_core.schema.multimodal"])
def test_schema_import_fails_without_core_modules_and_retries(run_py_json, blocked):
    got = run_py_json(
        f"""
import importlib, json, sys
import vexo_retrieval
saved = sys.modules.get({blocked!r})
sys.modules[{blocked!r}] = None
outcomes = []
for attempt in range(2):
    try:
        import vexo_retrieval.schema
        outcomes.append("imported")
    except ImportError as exc:
        outcomes.append(type(exc).__name__)
after_failure = {OURS}
if saved is None:
    del sys.modules[{blocked!r}]
else:
    sys.modules[{blocked!r}] = saved
from vexo_retrieval.schema import get_image_metadata
import vexo_retrieval.schema.media_utils as m
print(json.dumps({{"outcomes": outcomes, "after_failure": after_failure,
                  "same": get_image_metadata is m.get_image_metadata}}))
"""
    )
    assert got["outcomes"] == ["ModuleNotFoundError", "ModuleNotFoundError"]
    assert got["after_failure"] == ["vexo_retrieval", "vexo_retrieval.exceptions"]
    assert got["same"]
