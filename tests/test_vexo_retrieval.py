"""The package root (vexo_retrieval): what importing it and its modules loads, binds and retries.

Module state is per process, so each check runs in a fresh interpreter.
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest


ROOT_ALL = [
    "BaseRetrievalError",
    "RetrievalNotImplementedError",
    "RetrievalRuntimeError",
    "RetrievalTypeError",
    "RetrievalValueError",
]


# The library's modules currently loaded, sorted.
OURS = "sorted(m for m in list(sys.modules) if m == 'vexo_retrieval' or m.startswith('vexo_retrieval.'))"


def test_done_check_line(run_py):
    out = run_py(
        "import sys, vexo_retrieval as v; "
        "print(v.__all__, 'vexo_retrieval.constants' in sys.modules, 'vexo_retrieval.utils' in sys.modules)"
    )
    assert out == f"{ROOT_ALL!r} False False\n"


def test_root_import_loads_only_the_error_family(run_py_json):
    got = run_py_json(
        f"""
        import json, sys
        import vexo_core.exceptions
        before = set(sys.modules)
        import vexo_retrieval
        new = [m for m in sys.modules if m not in before]
        stdlib = sys.stdlib_module_names
        print(json.dumps({{
            "ours": {OURS},
            "foreign": sorted(m for m in new if m.split('.')[0] not in stdlib and not m.startswith('vexo_retrieval')),
            "core_exceptions": 'vexo_core.exceptions' in sys.modules,
            "public": sorted(n for n in vars(vexo_retrieval) if not n.startswith('_')),
            "all": vexo_retrieval.__all__,
            "all_is_list": type(vexo_retrieval.__all__) is list,
        }}))
        """
    )
    assert got["ours"] == ["vexo_retrieval", "vexo_retrieval.exceptions"]
    assert got["foreign"] == []
    assert got["core_exceptions"]
    assert got["public"] == sorted(ROOT_ALL + ["exceptions"])
    assert got["all"] == ROOT_ALL and got["all_is_list"]


def test_root_import_leaves_heavy_dependencies_unloaded(run_py_json):
    got = run_py_json(
        """
        import json, sys
        import vexo_retrieval
        heavy = ["sqlglot", "pandas", "aiohttp", "scipy", "jsonschema", "json_repair",
                 "nimbrel_sdk", "vexo_datastore", "vexo_inference"]
        print(json.dumps({"loaded": [m for m in heavy if m in sys.modules],
                          "core_exceptions": "vexo_core.exceptions" in sys.modules}))
        """
    )
    assert got == {"loaded": [], "core_exceptions": True}


def test_star_import_of_root(run_py_json):
    got = run_py_json(
        """
        import json
        ns = {}
        exec("from vexo_retrieval import *", ns)
        ns.pop("__builtins__")
        import vexo_retrieval.exceptions as exc
        print(json.dumps({"names": sorted(ns), "same": all(ns[n] is getattr(exc, n) for n in ns)}))
        """
    )
    assert got == {"names": ROOT_ALL, "same": True}


@pytest.mark.parametrize(
    ("statement", "expected"),
    [
        pytest.param(
            "import vexo_retrieval.constants",
            ["vexo_retrieval", "vexo_retrieval.exceptions", "vexo_retrieval.constants"],
            id="constants",
        ),
        pytest.param(
            "import vexo_retrieval.exceptions",
            ["vexo_retrieval", "vexo_retrieval.exceptions"],
            id="exceptions",
        ),
        pytest.param(
            "import vexo_retrieval.utils",
            [
                "vexo_retrieval",
                "vexo_retrieval.exceptions",
                "vexo_retrieval.utils",
                "vexo_retrieval.utils.fusion",
                "vexo_retrieval.utils.rank_fusion",
                "vexo_retrieval.utils.sql_utils",
            ],
            id="utils",
        ),
        pytest.param(
            "from vexo_retrieval.utils.dict_utils import flatten_str_dict",
            [
                "vexo_retrieval",
                "vexo_retrieval.exceptions",
                "vexo_retrieval.utils",
                "vexo_retrieval.utils.fusion",
                "vexo_retrieval.utils.rank_fusion",
                "vexo_retrieval.utils.sql_utils",
                "vexo_retrieval.utils.dict_utils",
            ],
            id="dict_utils-runs-package-initialiser-first",
        ),
        pytest.param(
            "import vexo_retrieval.utils.rank_fusion",
            [
                "vexo_retrieval",
                "vexo_retrieval.exceptions",
                "vexo_retrieval.utils",
                "vexo_retrieval.utils.fusion",
                "vexo_retrieval.utils.rank_fusion",
                "vexo_retrieval.utils.sql_utils",
            ],
            id="rank_fusion",
        ),
        pytest.param(
            "import vexo_retrieval.schema",
            ["vexo_retrieval", "vexo_retrieval.exceptions", "vexo_retrieval.schema", "vexo_retrieval.schema.media_utils"],
            id="schema",
        ),
    ],
)
def test_what_each_import_loads(run_py_json, statement, expected):
    got = run_py_json(
        f"""
        import json, sys
        {statement}
        print(json.dumps({{"ours": {OURS}, "sqlglot": "sqlglot" in sys.modules}}))
        """
    )
    assert got["ours"] == sorted(expected)
    assert got["sqlglot"] == ("vexo_retrieval.utils" in expected)


def test_module_identities(run_py_json):
    got = run_py_json(
        """
        import importlib, json
        names = [
            ("vexo_retrieval", True), ("vexo_retrieval.exceptions", False), ("vexo_retrieval.constants", False),
            ("vexo_retrieval.utils", True), ("vexo_retrieval.utils.fusion", False),
            ("vexo_retrieval.utils.rank_fusion", False), ("vexo_retrieval.utils.sql_utils", False),
            ("vexo_retrieval.utils.dict_utils", False), ("vexo_retrieval.schema", True),
            ("vexo_retrieval.schema.media_utils", False),
        ]
        bad = []
        for name, is_package in names:
            m = importlib.import_module(name)
            parent = name if is_package else name.rpartition(".")[0]
            if m.__name__ != name or m.__spec__ is None or m.__spec__.name != name:
                bad.append([name, "name/spec"])
            if hasattr(m, "__path__") != is_package:
                bad.append([name, "package-ness"])
            if m.__package__ != parent:
                bad.append([name, "__package__", m.__package__])
            if importlib.import_module(name) is not m:
                bad.append([name, "second import gave another object"])
        print(json.dumps(bad))
        """
    )
    assert got == []


def test_constants_shared_by_every_importer(run_py_json):
    got = run_py_json(
        """
        import json
        from vexo_retrieval.constants import DEFAULT_RETRIEVAL_PARAMS as first
        first["seen"] = True
        import importlib
        again = importlib.import_module("vexo_retrieval.constants").DEFAULT_RETRIEVAL_PARAMS
        ns = {}
        exec("from vexo_retrieval.constants import DEFAULT_RETRIEVAL_PARAMS", ns)
        print(json.dumps([again is first, ns["DEFAULT_RETRIEVAL_PARAMS"] is first, again]))
        """
    )
    assert got == [True, True, {"seen": True}]


@pytest.mark.parametrize(
    "name",
    [
        "vexo_retrieval.nosuch",
        "vexo_retrieval.utils.nosuch",
        "vexo_retrieval.schema.nosuch",
        "vexo_retrieval.exceptions.nosuch",
        "vexo_retrieval.utils.fusion.nosuch",
        "vexo_retrieval.Utils",
        "vexo_retrieval._testing",  # the toolkit's probes live in the test extension only
    ],
)
def test_unknown_modules_are_not_found(run_py_json, name):
    got = run_py_json(
        f"""
        import importlib, importlib.util, json, sys
        try:
            importlib.import_module({name!r})
            outcome = "imported"
        except ModuleNotFoundError:
            outcome = "ModuleNotFoundError"
        except ImportError as exc:
            outcome = "ImportError:" + type(exc).__name__
        from vexo_retrieval.utils import rrf_fusion
        import vexo_retrieval.schema
        print(json.dumps([outcome, {name!r} in sys.modules]))
        """
    )
    assert got == ["ModuleNotFoundError", False]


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


@pytest.mark.parametrize("blocked", ["vexo_core", "vexo_core.exceptions"])
def test_root_import_fails_without_core_library_and_retries(run_py_json, blocked):
    got = run_py_json(
        BLOCKER
        + f"""
import json
import subprocess
for name in [m for m in sys.modules if m == {blocked!r} or m.startswith({blocked!r} + ".")]:
    del sys.modules[name]
blocker = Blocker({blocked!r})
sys.meta_path.insert(0, blocker)
outcomes = []
for attempt in range(2):
    try:
        import vexo_retrieval
        outcomes.append("imported")
    except ImportError as exc:
        outcomes.append(type(exc).__name__)
after_failure = {OURS}
sys.meta_path.remove(blocker)
import vexo_retrieval
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_core.exceptions import BaseError
import vexo_retrieval.utils
err = RetrievalValueError("bad")
print(json.dumps({{
    "outcomes": outcomes,
    "after_failure": after_failure,
    "all": vexo_retrieval.__all__,
    "family": isinstance(err, BaseError) and isinstance(err, ValueError) and err.message == "bad",
    "same_class": vexo_retrieval.RetrievalValueError is RetrievalValueError,
}}))
"""
    )
    assert got["outcomes"] == ["ModuleNotFoundError", "ModuleNotFoundError"]
    assert got["after_failure"] == []
    assert got["all"] == ROOT_ALL
    assert got["family"] and got["same_class"]


def test_concurrent_first_imports_share_one_module_each(run_py_json):
    got = run_py_json(
        """
        import importlib, json, sys, threading
        # Every thread asks in the same order: the host's per-module import locks
        # report crossing orders of a package and its child as a deadlock.
        names = ["vexo_retrieval", "vexo_retrieval.utils.dict_utils", "vexo_retrieval.schema",
                 "vexo_retrieval.constants", "vexo_retrieval.utils.fusion"]
        barrier = threading.Barrier(8)
        seen, errors = [], []
        def worker(i):
            try:
                barrier.wait()
                mods = [importlib.import_module(n) for n in names]
                import vexo_retrieval.utils as u
                seen.append((frozenset(id(sys.modules[n]) for n in names), id(u.rrf_fusion), id(u.FUSION_REGISTRY)))
            except BaseException as exc:
                errors.append(repr(exc))
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(json.dumps({"errors": errors, "distinct": len(set(seen)), "count": len(seen)}))
        """
    )
    assert got == {"errors": [], "distinct": 1, "count": 8}


@pytest.mark.parametrize(
    "renew",
    [
        "importlib.reload(module)",
        "sys.modules.pop(module.__name__); importlib.import_module(module.__name__)",
    ],
)
def test_a_module_run_again_keeps_its_classes_and_what_they_made_working(run_py_json, renew):
    # Each module's top level runs once per process: reloading it, or importing
    # it after it left sys.modules, gives the same classes, so instances made
    # before and classes that importers hold go on working.
    got = run_py_json(
        f"""
        import asyncio, importlib, json, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from retriever_fixtures import corpus_chunks, memory_store
        from vexo_retrieval.retriever import VectorRetriever
        from vexo_retrieval.exceptions import RetrievalValueError
        import vexo_retrieval.utils.fusion as fusion
        before = VectorRetriever(memory_store(corpus_chunks()))
        modules = [sys.modules[n] for n in (
            "vexo_retrieval.retriever.vector_retriever_v2",
            "vexo_retrieval.retriever.datastore_chunk_retriever",
            "vexo_retrieval.exceptions",
            "vexo_retrieval.utils.fusion",
        )]
        for module in modules:
            {renew}
        again = sys.modules["vexo_retrieval.retriever.vector_retriever_v2"]
        after = again.VectorRetriever(memory_store(corpus_chunks()))
        ids = lambda chunks: [c.id for c in chunks]
        out = {{
            "before": ids(asyncio.run(before.retrieve("cat", top_k=2))),
            "after": ids(asyncio.run(after.retrieve("cat", top_k=2))),
            "same_class": again.VectorRetriever is VectorRetriever,
            "same_error": sys.modules["vexo_retrieval.exceptions"].RetrievalValueError is RetrievalValueError,
            "fusion": sys.modules["vexo_retrieval.utils.fusion"].rrf_fusion is fusion.rrf_fusion,
            "spec": sys.modules["vexo_retrieval.utils.fusion"].__spec__.name,
            "doc": sys.modules["vexo_retrieval.utils.fusion"].__doc__ == fusion.__doc__ != None,
        }}
        print(json.dumps(out))
        """
    )
    assert got["before"] == got["after"] and len(got["before"]) == 2
    assert got["same_class"] and got["same_error"] and got["fusion"]
    assert got["spec"] == "vexo_retrieval.utils.fusion" and got["doc"]


@pytest.mark.parametrize(
    "make",
    [
        # an awaited hook: the store's embedding model
        "VectorRetriever(InMemoryDataStore(corpus_chunks(), em_invoker=Em())).retrieve('cat', top_k=2)",
        # a hook called in the middle of C++ work, whose frames hold host objects
        "SimilarityReranker(HashingEMInvoker(), similarity_func=slow_similarity).rerank(corpus_chunks(), 'cat')",
        # under a gather of the children
        "EnsembleRetriever([VectorRetriever(slow_store), VectorRetriever(slow_store)], weights=[0.5, 0.5])"
        ".retrieve('cat', top_k=2)",
    ],
    ids=["awaited", "called", "gathered"],
)
def test_the_interpreter_exits_while_a_daemon_thread_is_inside_a_component(run_py, make):
    # A daemon thread that wants the GIL back while the interpreter finalizes
    # is ended by it; with frames of the package on its stack that ending must
    # not abort the process. An object finalization frees sleeps in its
    # finalizer, so the daemon's hook returns while finalization is under way.
    out = run_py(
        f"""
        import asyncio, sys, threading, time
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from retriever_fixtures import corpus_chunks
        from vexo_datastore.data_store.in_memory import InMemoryDataStore
        from vexo_inference import HashingEMInvoker
        from vexo_retrieval.retriever import EnsembleRetriever, VectorRetriever
        from vexo_retrieval.reranker import SimilarityReranker

        inside = threading.Event()

        def wait_for_exit():
            inside.set()
            time.sleep(0.3)

        class Em(HashingEMInvoker):
            async def invoke(self, content):
                wait_for_exit()
                return await super().invoke(content)

        def slow_similarity(a, b):
            wait_for_exit()
            return 0.0

        slow_store = InMemoryDataStore(corpus_chunks(), em_invoker=Em())

        def worker():
            asyncio.run({make})

        threading.Thread(target=worker, daemon=True).start()
        inside.wait()

        class SlowToGo:
            def __del__(self):
                time.sleep(0.6)

        # Freed when finalization clears the modules.
        holder = type(sys)("holder")
        holder.last = SlowToGo()
        sys.modules["holder"] = holder
        del holder
        print("exiting")
        """
    )
    assert out == "exiting\n"


@pytest.mark.parametrize("config", ["isolated", "legacy"])
@pytest.mark.parametrize("main_first", [False, True], ids=["sub-first", "main-first"])
def test_a_subinterpreter_is_refused_and_leaves_the_main_one_working(run_py, config, main_first):
    # The package keeps process-wide state made from the first importer's
    # objects: a subinterpreter, even one sharing the main one's GIL, gets the
    # ImportError, and the main interpreter imports and works afterwards.
    out = run_py(
        f"""
        import _interpreters, json, sys
        if {main_first}:
            import vexo_retrieval
        outcomes = []
        for name in ("vexo_retrieval", "vexo_retrieval.utils.fusion", "vexo_retrieval.exceptions"):
            interp = _interpreters.create({config!r})
            _interpreters.exec(interp, f'''
        try:
            import {{name}}
            outcome = "imported"
        except ImportError as e:
            outcome = "ImportError: " + str(e)
        except BaseException as e:
            outcome = type(e).__name__ + ": " + str(e)
        import os
        os.write(1, (outcome + "\\\\n").encode())
        ''')
            _interpreters.destroy(interp)
        import vexo_retrieval.utils.fusion as fusion
        from vexo_retrieval import RetrievalValueError
        class I:
            def __init__(self, id): self.id, self.score = id, None
        fused = [x.id for x in fusion.rrf_fusion([[I("a"), I("b")], [I("b")]])]
        print(json.dumps({{"fused": fused, "coded": RetrievalValueError.__module__}}))
        """
    )
    *outcomes, last = out.splitlines()
    refused = "ImportError: module vexo_retrieval does not support loading in subinterpreters"
    assert outcomes == [refused] * 3
    assert json.loads(last) == {"fused": ["b", "a"], "coded": "vexo_retrieval.exceptions"}


def test_interpreter_exits_cleanly_after_use(run_py):
    out = run_py(
        """
        import gc
        import vexo_retrieval.utils as u
        import vexo_retrieval.schema, vexo_retrieval.constants
        from vexo_retrieval.utils.rank_fusion import unique_by_key
        class I:
            def __init__(self, id): self.id, self.score = id, None
        items = [I(str(i % 50)) for i in range(1000)]
        u.rrf_fusion([items, items[::-1]])
        pending = unique_by_key(iter(items), lambda x: x.id)
        next(pending)
        gc.collect()
        print("done")
        """
    )
    assert out == "done\n"


@pytest.mark.skipif(sys.platform != "linux", reason="extension layout is checked on linux builds")
def test_extension_exports_only_module_init(run_py_json):
    got = run_py_json(
        """
        import json, subprocess, vexo_retrieval
        path = vexo_retrieval.__file__
        try:
            out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            out = None
        symbols = None if out is None else sorted(
            line.split()[-1] for line in out.splitlines() if line.split()[1:2] and line.split()[1] in "TtDdBbRrVvWw")
        print(json.dumps({"file": path, "symbols": symbols}))
        """
    )
    if got["symbols"] is None:
        pytest.skip("nm is not available")
    assert got["file"].endswith(".so")
    exported_functions = [s for s in got["symbols"] if not s.startswith("_") or s.startswith("PyInit")]
    assert exported_functions == ["PyInit_vexo_retrieval"]


def modules_of_the_source_tree() -> dict[str, bool]:
    """Module name -> is a package, from the layout of the sources (one source per module)."""
    from pathlib import Path

    root = Path(__file__).resolve().parent.parent / "src" / "vexo_retrieval"
    out = {}
    for source in root.rglob("*.cpp"):
        rel = source.relative_to(root).with_suffix("")
        if rel.parts == ("module",):  # the root itself
            continue
        is_package = rel.name == "__init__"
        out[".".join(["vexo_retrieval", *(rel.parts[:-1] if is_package else rel.parts)])] = is_package
    return out


def test_pkgutil_walks_the_tree_as_packages_on_disk(run_py_json):
    got = run_py_json(
        f"""
        import json, pkgutil, sys
        import vexo_retrieval
        before = set(sys.modules)
        top = [[m.name, m.ispkg] for m in pkgutil.iter_modules(vexo_retrieval.__path__)]
        listing_imported = sorted(set(sys.modules) - before)
        walked = [[m.name, m.ispkg] for m in pkgutil.walk_packages(vexo_retrieval.__path__, "vexo_retrieval.")]
        import vexo_retrieval.reranker as reranker
        below = [m.name for m in pkgutil.iter_modules(reranker.__path__, "x.")]
        print(json.dumps({{"top": top, "listing_imported": listing_imported, "walked": walked, "below": below,
                           "loaded": {OURS}}}))
        """
    )
    expected = modules_of_the_source_tree()
    assert got["top"] == sorted([name.rpartition(".")[2], is_package] for name, is_package in expected.items()
                                if name.count(".") == 1)
    assert got["listing_imported"] == []
    assert sorted(got["walked"]) == sorted([name, is_package] for name, is_package in expected.items())
    assert len(got["walked"]) == len(expected)
    assert "x._legacy_jina_errors" in got["below"] and "x.jina_reranker" in got["below"]
    # Walking imports the packages alone (and what they import), as on disk.
    packages = sorted(name for name, is_package in expected.items() if is_package)
    imported = run_py_json(f"import json, sys\nfor name in {packages!r}: __import__(name)\nprint(json.dumps({OURS}))")
    assert got["loaded"] == imported
    assert "vexo_retrieval.retriever.sql_retriever_v2" not in imported


def test_tools_that_list_the_import_path_see_the_package(run_py_json):
    # pkgutil and pydoc -k list every entry of sys.path; the package's directory
    # is linked alone into an entry of its own so that nothing else is walked.
    got = run_py_json(
        """
        import importlib.util, json, os, pkgutil, pydoc, sys, tempfile
        package_dir = os.path.dirname(importlib.util.find_spec("vexo_retrieval").origin)
        entry = tempfile.mkdtemp()
        os.symlink(package_dir, os.path.join(entry, "vexo_retrieval"))
        listed = [[m.name, m.ispkg] for m in pkgutil.iter_modules([entry])]
        walked = sorted([m.name, m.ispkg] for m in pkgutil.walk_packages([entry]))
        sys.path[:] = [entry]  # what pydoc -k walks: the packages just walked are imported
        found = []
        pydoc.ModuleScanner().run(lambda path, name, desc: found.append(name), key="basic_sql")
        print(json.dumps({"listed": listed, "walked": walked, "found": sorted(found)}))
        """
    )
    expected = modules_of_the_source_tree()
    assert got["listed"] == [["vexo_retrieval", True]]
    assert got["walked"] == sorted([["vexo_retrieval", True]] + [[n, p] for n, p in expected.items()])
    assert got["found"] == ["vexo_retrieval.retriever.basic_sql_retriever_v2",
                            "vexo_retrieval.retriever.sql_retriever.basic_sql_retriever"]


def test_pdoc_given_the_modules_documents_each(tmp_path):
    # pdoc follows each package's __all__, which names its exports, not its
    # modules: the README's command names the modules, from pkgutil.
    pytest.importorskip("pdoc", reason="pdoc is not installed")
    listing = ("import pkgutil, vexo_retrieval; "
               "print(*(m.name for m in pkgutil.walk_packages(vexo_retrieval.__path__, 'vexo_retrieval.')))")
    modules = subprocess.run([sys.executable, "-c", listing], capture_output=True, text=True, check=True).stdout.split()
    subprocess.run([sys.executable, "-m", "pdoc", "-o", str(tmp_path), *modules, "vexo_retrieval"],
                   capture_output=True, text=True, check=True)
    pages = sorted(".".join(page.relative_to(tmp_path).with_suffix("").parts) for page in tmp_path.rglob("*.html"))
    assert pages == sorted(["index", "vexo_retrieval", *modules_of_the_source_tree()])


def test_pydoc_shows_what_each_package_holds(run_py_json):
    got = run_py_json(
        """
        import json, pydoc
        import vexo_retrieval, vexo_retrieval.chunk_processor
        def contents(module):
            text = pydoc.render_doc(module, renderer=pydoc.plaintext).splitlines()
            at = text.index("PACKAGE CONTENTS")
            lines = []
            for line in text[at + 1:]:
                if not line.strip():
                    break
                lines.append(line.strip())
            return lines
        print(json.dumps([contents(vexo_retrieval), contents(vexo_retrieval.chunk_processor)]))
        """
    )
    expected = modules_of_the_source_tree()

    def shown(package):
        return sorted(
            name.rpartition(".")[2] + (" (package)" if is_package else "")
            for name, is_package in expected.items()
            if name.rpartition(".")[0] == package
        )

    assert got == [shown("vexo_retrieval"), shown("vexo_retrieval.chunk_processor")]


def test_the_path_entries_answer_the_import_protocol(run_py_json):
    got = run_py_json(
        """
        import importlib, importlib.machinery, json, pkgutil, sys, tempfile
        import vexo_retrieval, vexo_retrieval.retriever as retriever
        out = {"root_path": vexo_retrieval.__path__, "spec_path": vexo_retrieval.__spec__.submodule_search_locations,
               "retriever_path": retriever.__path__}
        find = importlib.machinery.PathFinder.find_spec
        loader = find("vexo_retrieval.retriever.fulltext_retriever", retriever.__path__).loader
        out["loader_is_the_finder"] = getattr(loader, "_vexo_retrieval_finder", False)
        out["other_package"] = find("vexo_retrieval.utils.fusion", retriever.__path__) is None
        try:
            import vexo_retrieval.retriever.no_such_module
        except ModuleNotFoundError as e:
            out["missing"] = e.name
        # Caches dropped: the hook answers again.
        importlib.invalidate_caches()
        sys.path_importer_cache.clear()
        out["after_clear"] = len(list(pkgutil.iter_modules(retriever.__path__)))
        base = vexo_retrieval.__file__
        kinds = {}
        for entry in [base + "/vexo_retrieval/retriever", base + "/vexo_retrieval/constants",
                      base + "/vexo_retrieval/no_such", base + "/vexo_retrieval.retriever", base,
                      tempfile.gettempdir()]:
            kinds[entry.replace(base, "<file>")] = type(pkgutil.get_importer(entry)).__name__
        out["kinds"] = kinds
        print(json.dumps(out))
        """
    )
    root = got["root_path"][0]
    assert root.endswith(".so/vexo_retrieval") and got["spec_path"] == [root]
    assert got["retriever_path"] == [root + "/retriever"]
    assert got["loader_is_the_finder"] and got["other_package"]
    assert got["missing"] == "vexo_retrieval.retriever.no_such_module"
    assert got["after_clear"] == sum(name.startswith("vexo_retrieval.retriever.") and name.count(".") == 2
                                     for name in modules_of_the_source_tree())
    # Only a package's own entry is ours; a module, a name not in the tree and
    # other paths are left to the other hooks.
    assert got["kinds"] == {
        "<file>/vexo_retrieval/retriever": "_PackageFinder",
        "<file>/vexo_retrieval/constants": "NoneType",
        "<file>/vexo_retrieval/no_such": "NoneType",
        "<file>/vexo_retrieval.retriever": "NoneType",
        "<file>": "NoneType",
        __import__("tempfile").gettempdir(): "FileFinder",
    }
