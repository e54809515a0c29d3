"""The utils package surface (vexo_retrieval.utils): what it binds, loads and refuses.

Module state is per process, so each check runs in a fresh interpreter.
"""

from __future__ import annotations

import pytest


UTILS_ALL = [
    "FUSION_REGISTRY",
    "Fuseable",
    "FuseableT",
    "FusionCallable",
    "concat_fusion",
    "format_sql_query",
    "passthrough_fusion",
    "resolve_fusion_fn",
    "rrf_fusion",
    "validate_query",
    "weighted_reciprocal_rank",
]


UTILS_SOURCES = {
    "FUSION_REGISTRY": "fusion",
    "FusionCallable": "fusion",
    "concat_fusion": "fusion",
    "passthrough_fusion": "fusion",
    "resolve_fusion_fn": "fusion",
    "rrf_fusion": "fusion",
    "Fuseable": "rank_fusion",
    "FuseableT": "rank_fusion",
    "weighted_reciprocal_rank": "rank_fusion",
    "format_sql_query": "sql_utils",
    "validate_query": "sql_utils",
}


# The library's modules currently loaded, sorted.
OURS = "sorted(m for m in list(sys.modules) if m == 'vexo_retrieval' or m.startswith('vexo_retrieval.'))"


def test_utils_package_surface(run_py_json):
    got = run_py_json(
        f"""
        import importlib, json
        import vexo_retrieval.utils as u
        ns = {{}}
        exec("from vexo_retrieval.utils import *", ns)
        ns.pop("__builtins__")
        sources = {UTILS_SOURCES!r}
        print(json.dumps({{
            "all": u.__all__,
            "all_is_list": type(u.__all__) is list,
            "star": sorted(ns),
            "public": sorted(n for n in vars(u) if not n.startswith("_")),
            "not_same": [n for n, mod in sources.items()
                         if getattr(u, n) is not getattr(importlib.import_module("vexo_retrieval.utils." + mod), n)
                         or ns[n] is not getattr(u, n)],
        }}))
        """
    )
    assert got["all"] == UTILS_ALL and got["all_is_list"]
    assert got["star"] == sorted(UTILS_ALL)
    assert got["public"] == sorted(UTILS_ALL + ["fusion", "rank_fusion", "sql_utils"])
    assert got["not_same"] == []


def test_defining_modules_of_functions_and_types(run_py_json):
    got = run_py_json(
        """
        import json
        from vexo_retrieval.utils import fusion, rank_fusion, sql_utils, dict_utils
        from vexo_retrieval.schema import media_utils
        table = {
            rank_fusion: ["Fuseable", "unique_by_key", "weighted_reciprocal_rank"],
            fusion: ["rrf_fusion", "concat_fusion", "passthrough_fusion", "resolve_fusion_fn"],
            sql_utils: ["format_sql_query", "validate_query"],
            dict_utils: ["flatten_str_dict"],
            media_utils: ["get_media_metadata", "get_image_metadata"],
        }
        bad = []
        for module, names in table.items():
            for n in names:
                obj = getattr(module, n)
                if obj.__module__ != module.__name__ or obj.__name__ != n or obj.__qualname__ != n:
                    bad.append([module.__name__, n, obj.__module__, obj.__qualname__])
        print(json.dumps(bad))
        """
    )
    assert got == []


def test_names_kept_out_of_the_utils_package(run_py_json):
    got = run_py_json(
        """
        import json
        out = {}
        for name in ["flatten_str_dict", "unique_by_key", "DEFAULT_RANK_CONSTANT"]:
            try:
                exec(f"from vexo_retrieval.utils import {name}", {})
                out[name] = "imported"
            except ImportError as exc:
                out[name] = type(exc).__name__
        from vexo_retrieval.utils.dict_utils import flatten_str_dict
        from vexo_retrieval.utils.rank_fusion import unique_by_key
        from vexo_retrieval.utils.fusion import DEFAULT_RANK_CONSTANT
        out["own_modules"] = [flatten_str_dict({"a": "b"}), DEFAULT_RANK_CONSTANT, list(unique_by_key([1, 1], abs))]
        print(json.dumps(out))
        """
    )
    assert got == {
        "flatten_str_dict": "ImportError",
        "unique_by_key": "ImportError",
        "DEFAULT_RANK_CONSTANT": "ImportError",
        "own_modules": [["b"], 60, [1]],
    }


BLOCKER = """
import importlib.abc, sys

class Blocker(importlib.abc.MetaPathFinder):
    def __init__(self, *names):
        self.names = names
    def find_spec(self, fullname, path=None, target=None):
        if any(fullname == n or fullname.startswith(n + ".") for n in self.names):
            raise ModuleNotFoundError(f"blocked: {fullname}", name=fullname)
        return None
"""


@pytest.mark.parametrize(
    "target",
    ["vexo_retrieval.utils", "vexo_retrieval.utils.dict_utils", "vexo_retrieval.utils.sql_utils"],
)
def test_utils_import_fails_without_sqlglot_and_retries(run_py_json, target):
    got = run_py_json(
        BLOCKER
        + f"""
import importlib, json
import vexo_retrieval
assert "sqlglot" not in sys.modules
blocker = Blocker("sqlglot")
sys.meta_path.insert(0, blocker)
outcomes = []
for attempt in range(2):
    try:
        importlib.import_module({target!r})
        outcomes.append("imported")
    except ImportError as exc:
        outcomes.append(type(exc).__name__)
ours_after_failure = {OURS}
fusion_before = sys.modules.get("vexo_retrieval.utils.fusion")
sys.meta_path.remove(blocker)
importlib.import_module({target!r})
import vexo_retrieval.utils as u
from vexo_retrieval.exceptions import RetrievalValueError
try:
    u.validate_query("SELECT * FROM WHERE")
    coded = False
except RetrievalValueError:
    coded = True
print(json.dumps({{
    "outcomes": outcomes,
    "after_failure": ours_after_failure,
    "fusion_kept": fusion_before is None or sys.modules["vexo_retrieval.utils.fusion"] is fusion_before,
    "fusion_was_kept_loaded": fusion_before is not None,
    "works": u.format_sql_query("```sql SELECT 1```") == "SELECT 1" and coded,
    "all": u.__all__,
    "root_has_utils": getattr(vexo_retrieval, "utils", None) is u,
}}))
"""
    )
    assert got["outcomes"] == ["ModuleNotFoundError", "ModuleNotFoundError"]
    # The package and the module that failed are unregistered; the modules the
    # initialiser loaded before the failure stay loaded.
    assert got["after_failure"] == [
        "vexo_retrieval",
        "vexo_retrieval.exceptions",
        "vexo_retrieval.utils.fusion",
        "vexo_retrieval.utils.rank_fusion",
    ]
    # Modules whose own top level succeeded stay loaded and are not run again.
    assert got["fusion_was_kept_loaded"] and got["fusion_kept"]
    assert got["works"]
    assert got["all"] == UTILS_ALL
    assert got["root_has_utils"]
