"""The toolkit's module machinery under what the host may do to the import system, and what a module's top level makes.

The package's root installs its finder once per process, and a module's top
level runs once: each case of the finder runs in an interpreter of its own.
"""

from __future__ import annotations

import pickle
import textwrap

import pytest

import vexo_testing as t


def program(*parts: str) -> str:
    """The parts, each dedented, one after the other."""
    return "\n".join(textwrap.dedent(part) for part in parts)

OURS = """
def ours(seq, marker):
    return [x for x in seq if getattr(x, marker, False)]
def our_hooks():
    return [h for h in sys.path_hooks if getattr(h, "__qualname__", "") == "_PackageFinder"]
"""


@pytest.mark.parametrize(
    "attribute, make, installs",
    [
        ("meta_path", "tuple", False),
        ("path_hooks", "tuple", False),
        ("meta_path", "collections.deque", False),
        ("meta_path", "type('Finders', (list,), {})", True),
        ("path_hooks", "type('Hooks', (list,), {})", True),
    ],
)
def test_the_finder_goes_into_a_list_and_refuses_any_other_sequence(run_py_json, attribute, make, installs):
    got = run_py_json(
        program(
            "import collections, json, sys",
            OURS,
            f"""
        saved = sys.{attribute}
        sys.{attribute} = ({make})(saved)
        import email.message  # the import system walks any sequence there
        try:
            import vexo_retrieval
            outcome = "imported"
        except ImportError as error:
            outcome = str(error)
        untouched = not ours(sys.meta_path, "_vexo_retrieval_finder") and not our_hooks()
        sys.{attribute} = list(sys.{attribute})
        import vexo_retrieval.utils.dict_utils
        print(json.dumps({{
            "outcome": outcome,
            "untouched": untouched,
            "installed": [len(ours(sys.meta_path, "_vexo_retrieval_finder")), len(our_hooks())],
            "works": vexo_retrieval.utils.dict_utils.flatten_str_dict({{"a": "x", "b": 2}}) == ["x"],
        }}))
        """,
        )
    )
    if installs:
        assert got["outcome"] == "imported"
    else:
        assert got["outcome"] == f"vexo_retrieval cannot install its finder: sys.{attribute} is a {make}, not a list"
        assert got["untouched"]  # neither was changed: the next import installs both, once
    assert got["installed"] == [1, 1] and got["works"]


# Renames the module whose top level runs to NEW when that top level imports a
# module for the first time (the import system asks the host's finder first).
RENAMER = """
import importlib, importlib.util, json, sys, types
class Renamer:
    def __init__(self, module):
        self.module = module
    def find_spec(self, fullname, path=None, target=None):
        module = self.module if isinstance(self.module, types.ModuleType) else sys.modules.get(self.module)
        if module is not None and module.__name__ == ORIGINAL:
            if NEW == "deleted":
                del module.__name__
            else:
                module.__name__ = NEW
        return None
"""

NAMES = {
    "int": "5",
    "lone surrogate": "'\\udc80'",
    "str subclass": "type('Text', (str,), {})('renamed')",
    "deleted": "'deleted'",
}


def renamed_run(run_py_json, original: str, new: str, load: str, report: str):
    return run_py_json(
        program(f"ORIGINAL, NEW = {original!r}, {new}", RENAMER, "import vexo_retrieval", load,
                f"print(json.dumps({report}))")
    )


@pytest.mark.parametrize("new", list(NAMES.values()), ids=list(NAMES))
def test_a_module_renamed_while_its_top_level_runs_carries_on_as_a_python_modules(run_py_json, new):
    # Its functions and classes take the __name__ as it then stands, as a def and
    # a class statement take their globals' __name__; one deleted is the host's
    # AttributeError, from the import.
    name = "vexo_retrieval.reranker.similarity_based_reranker"
    got = renamed_run(
        run_py_json,
        name,
        new,
        f"""
        sys.meta_path.insert(0, Renamer({name!r}))
        try:
            import vexo_retrieval.reranker as package
            module = sys.modules[{name!r}]
            made = [module._cosine_similarity, module.SimilarityBasedReranker,
                    module.SimilarityBasedReranker.__init__]
            outcome = [x.__module__ is module.__dict__["__name__"] for x in made]
            outcome.append(package.SimilarityBasedReranker is module.SimilarityBasedReranker)
        except AttributeError as error:
            outcome = type(error).__name__
        """,
        "outcome",
    )
    assert got == ("AttributeError" if new == "'deleted'" else [True] * 4)


@pytest.mark.parametrize("new", [v for k, v in NAMES.items() if k != "deleted"], ids=[k for k in NAMES if k != "deleted"])
def test_a_module_executed_by_a_direct_call_of_the_loader_and_renamed_meanwhile(run_py_json, new):
    name = "vexo_retrieval.utils.fusion"
    got = renamed_run(
        run_py_json,
        name,
        new,
        f"""
        finder = next(f for f in sys.meta_path if getattr(f, "_vexo_retrieval_finder", False))
        module = importlib.util.module_from_spec(finder.find_spec({name!r}))
        sys.meta_path.insert(0, Renamer(module))
        finder.exec_module(module)
        made = [module.rrf_fusion, module.resolve_fusion_fn]
        result = [x.__module__ is module.__dict__["__name__"] for x in made]
        result.append(module.rrf_fusion([]) == [])
        """,
        "result",
    )
    assert got == [True, True, True]


def test_a_loader_called_directly_refuses_what_is_not_a_module_of_the_tree(run_py_json):
    got = run_py_json(
        """
        import importlib.util, json, sys, types
        import vexo_retrieval
        finder = next(f for f in sys.meta_path if getattr(f, "_vexo_retrieval_finder", False))
        outcomes = []
        for name in (5, "\\udc80", "vexo_retrieval.no_such_module"):
            module = importlib.util.module_from_spec(finder.find_spec("vexo_retrieval.utils.fusion"))
            module.__name__ = name
            outcomes.append(module)
        outcomes.append(types.SimpleNamespace(__name__="vexo_retrieval.utils.fusion"))
        for i, module in enumerate(outcomes):
            try:
                finder.exec_module(module)
                outcomes[i] = "ran"
            except (ImportError, TypeError) as error:
                outcomes[i] = f"{type(error).__name__}: {error}"
        print(json.dumps(outcomes))
        """
    )
    assert got == ["ImportError: module is not part of vexo_retrieval"] * 3 + [
        "TypeError: exec_module() takes a module, not 'SimpleNamespace'"
    ]


def test_type_variables_name_their_module_and_pickle_by_reference():
    assert (t.Item.__name__, t.Item.__bound__, t.Number.__bound__) == ("Item", None, float)
    assert t.Item.__module__ == t.Number.__module__ == "vexo_testing"
    assert all(pickle.loads(pickle.dumps(v)) is v for v in (t.Item, t.Number))
    assert pickle.loads(pickle.dumps(list[t.Item])) == list[t.Item]


def test_a_package_lists_in_all_what_it_reexports_in_the_order_of_its_calls(run_py_json):
    # The probe re-exports json's dumps and loads, then JSONDecoder without listing
    # it, then os.path's join; it runs twice on one module, as a retried init would.
    got = run_py_json(
        """
        import json, os.path, types
        import vexo_testing
        package = types.ModuleType("reexporting")
        vexo_testing.reexport_into(package)
        first = list(package.__all__)
        records = [list(r) for r in vexo_testing.recorded_imports("reexporting")]
        vexo_testing.reexport_into(package)
        print(json.dumps({
            "first": first,
            "again": package.__all__,
            "is_list": type(package.__all__) is list,
            "bound": [package.dumps is json.dumps, package.loads is json.loads,
                      package.JSONDecoder is json.JSONDecoder, package.join is os.path.join],
            "records": records,
        }))
        """
    )
    assert got["first"] == got["again"] == ["dumps", "loads", "join"] and got["is_list"]
    assert got["bound"] == [True] * 4
    assert got["records"] == [["dumps", "json", False], ["loads", "json", False], ["JSONDecoder", "json", False],
                              ["join", "os.path", False]]


def test_a_name_imported_under_another_is_bound_and_recorded_for_the_stub():
    import os.path
    import types

    import stubgen

    module = types.ModuleType("vexo_testing_probe.aliases")
    t.reexport_as(module)
    assert module.path_join is os.path.join and not hasattr(module, "join")
    assert t.recorded_imports("vexo_testing_probe.aliases") == [("path_join", "os.path", False)]
    assert t.recorded_aliases("vexo_testing_probe.aliases") == {"path_join": "join"}
    assert t.recorded_aliases("vexo_testing") == {}  # names bound as themselves
    records = t.recorded_imports(module.__name__)
    stub = stubgen.ModuleStub(module, records, t.recorded_aliases(module.__name__)).render()
    assert "from os.path import join as path_join" in stub.splitlines()
    # A name the module lacks: the interpreter's ImportError, nothing bound or recorded.
    other = types.ModuleType("vexo_testing_probe.missing")
    with pytest.raises(ImportError, match="cannot import name 'no_such_name' from 'os.path'"):
        t.reexport_missing_as(other)
    assert not hasattr(other, "anything") and t.recorded_imports(other.__name__) == []
