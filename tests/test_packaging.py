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


# Each component with the arguments that get it as far as its check of the optional package.
OPTIONAL_COMPONENTS = [
    ("vexo_retrieval.reranker.cohere_bedrock_reranker", "CohereBedrockReranker",
     {"model_name": "m", "access_key_id": "id", "secret_access_key": "secret"}),
    ("vexo_retrieval.reranker.flag_embedding_reranker", "FlagEmbeddingReranker", {"model_path": "m"}),
    ("vexo_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever", "GraphitiGraphRAGRetriever",
     {"data_store": None}),
    ("vexo_retrieval.retriever.graph_retriever.light_rag_retriever", "LightRAGRetriever", {"data_store": None}),
    ("vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever", "LlamaIndexGraphRAGRetriever",
     {"data_store": None}),
]


def requirement_name(requirement: str) -> str:
    return re.sub(r"[-_.]+", "-", re.match(r"[A-Za-z0-9._-]+", requirement)[0]).lower()


@pytest.mark.parametrize("module, name, arguments", OPTIONAL_COMPONENTS)
def test_the_extra_a_missing_optional_package_names_is_declared(module, name, arguments, monkeypatch):
    """A user told to install an extra for a missing package can: the extra exists and brings that package."""
    import importlib
    import importlib.metadata

    module = importlib.import_module(module)
    asked = {}

    class Missing(Exception):
        pass

    def check_optional_packages(package, extras=None, distribution=None):
        asked.update(package=package, extras=extras)
        raise Missing

    monkeypatch.setattr(module, "check_optional_packages", check_optional_packages)
    with pytest.raises(Missing):
        getattr(module, name)(**arguments)

    extras = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    assert asked["extras"] in extras, f"{name} names the extra {asked['extras']!r}, which pyproject.toml lacks"
    brought = {requirement_name(r) for r in extras[asked["extras"]]}
    providers = importlib.metadata.packages_distributions().get(asked["package"])
    if providers:  # installed here: the extra must bring the distribution that provides it
        assert brought & {requirement_name(d) for d in providers}, (asked, brought, providers)


def declared_closure() -> set[str]:
    """The distributions pyproject.toml's dependencies bring: each, and what each requires in turn (no extras)."""
    import importlib.metadata

    todo = [requirement_name(r) for r in tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["dependencies"]]
    seen: set[str] = set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        try:
            requires = importlib.metadata.requires(name) or []
        except importlib.metadata.PackageNotFoundError:
            continue
        todo += [requirement_name(r) for r in requires if "extra ==" not in r.partition(";")[2]]
    return seen


def test_the_tree_imports_with_only_the_declared_dependencies(run_py_json):
    """pip check tells of every package an import of the library would miss: with every other
    installed package hidden, the whole tree still imports."""
    declared = sorted(declared_closure())
    got = run_py_json(
        f"""
        import importlib, importlib.metadata, json, pkgutil, sys
        declared = set({declared!r})
        norm = lambda name: name.lower().replace("_", "-").replace(".", "-")
        providers = importlib.metadata.packages_distributions()
        allowed = {{top for top, dists in providers.items() if any(norm(d) in declared for d in dists)}}

        class Hidden:
            hidden = set()

            def find_spec(self, name, path=None, target=None):
                top = name.partition(".")[0]
                if top in sys.stdlib_module_names or top in allowed or top == "vexo_retrieval":
                    return None
                if providers.get(top):
                    self.hidden.add(top)
                    raise ModuleNotFoundError(f"hidden: {{name}}", name=name)
                return None

        sys.meta_path.insert(0, Hidden())
        import vexo_retrieval
        failed = {{}}
        for info in pkgutil.walk_packages(vexo_retrieval.__path__, "vexo_retrieval.",
                                          onerror=lambda name: failed.setdefault(name, repr(sys.exc_info()[1]))):
            try:
                importlib.import_module(info.name)
            except Exception as error:
                failed[info.name] = repr(error)
        print(json.dumps({{"failed": failed, "hidden": sorted(Hidden.hidden)}}))
        """
    )
    assert {"vexo-core", "vexo-inference", "vexo-datastore", "nimbrel-sdk"} <= set(declared)
    assert not got["failed"], f"imports that need an undeclared distribution: {got['failed']}"
