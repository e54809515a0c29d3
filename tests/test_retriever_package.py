"""What importing the retriever package loads, binds and retries.

Module state is per process, so each check runs in a fresh interpreter.
"""

from __future__ import annotations

import pytest

import vexo_retrieval.retriever as package
from vexo_retrieval.retriever import EnsembleRetriever, HierarchicalRetriever

PACKAGE_ALL = [
    "BasicSQLRetriever",
    "EnsembleRetriever",
    "FulltextRetriever",
    "HierarchicalRetriever",
    "HybridRetriever",
    "LightRAGRetriever",
    "LlamaIndexGraphRAGRetriever",
    "MultimodalVectorRetriever",
    "ParentDocumentRetriever",
    "PIIAwareRetriever",
    "NimbrelWebRetriever",
    "VectorRetriever",
]

DEFINED_IN = {
    "BasicSQLRetriever": "vexo_retrieval.retriever.sql_retriever.basic_sql_retriever",
    "EnsembleRetriever": "vexo_retrieval.retriever.ensemble_retriever_v2",
    "FulltextRetriever": "vexo_retrieval.retriever.fulltext_retriever",
    "HierarchicalRetriever": "vexo_retrieval.retriever.hierarchical_retriever",
    "HybridRetriever": "vexo_retrieval.retriever.hybrid_retriever",
    "LightRAGRetriever": "vexo_retrieval.retriever.graph_retriever.light_rag_retriever",
    "LlamaIndexGraphRAGRetriever": "vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever",
    "MultimodalVectorRetriever": "vexo_retrieval.retriever.multimodal_vector_retriever",
    "ParentDocumentRetriever": "vexo_retrieval.retriever.parent_document_retriever",
    "PIIAwareRetriever": "vexo_retrieval.retriever.pii_aware_retriever",
    "NimbrelWebRetriever": "vexo_retrieval.retriever.nimbrel_retriever",
    "VectorRetriever": "vexo_retrieval.retriever.vector_retriever_v2",
}

BASE_MODULES = {
    "vexo_retrieval.retriever.retriever",
    "vexo_retrieval.retriever.datastore_chunk_retriever",
    "vexo_retrieval.retriever.graph_retriever",
    "vexo_retrieval.retriever.graph_retriever.constants",
    "vexo_retrieval.retriever.graph_retriever.graph_rag_retriever",
    "vexo_retrieval.retriever.graph_retriever.graphiti_graph_rag_retriever",
    "vexo_retrieval.retriever.graph_retriever.util",
    "vexo_retrieval.retriever.sql_retriever",
    "vexo_retrieval.retriever.sql_retriever.sql_retriever",
}

# What the PII-aware retriever's module imports besides its base.
PII_MODULES = {
    "vexo_retrieval.retriever.pii_aware_utils",
    "vexo_retrieval.retriever.pii_resolver",
    "vexo_retrieval.retriever.pii_resolver.base",
    "vexo_retrieval.retriever.pii_resolver.metadata_pii_resolver",
}

RETRIEVER_MODULES = set(DEFINED_IN.values()) | BASE_MODULES | PII_MODULES

LOADED = "sorted(m for m in list(sys.modules) if m.startswith('vexo_retrieval.retriever'))"


def test_surface(run_py_json):
    got = run_py_json(
        f"""
        import json, sys
        import vexo_retrieval.retriever as pkg
        defined = {DEFINED_IN!r}
        print(json.dumps({{
            "doc": pkg.__doc__,
            "all": pkg.__all__,
            "all_is_list": type(pkg.__all__) is list,
            "same": {{n: getattr(pkg, n) is getattr(sys.modules[m], n) for n, m in defined.items()}},
            "where": {{n: [getattr(pkg, n).__module__, getattr(pkg, n).__qualname__] for n in defined}},
            "public": sorted(n for n in vars(pkg) if not n.startswith("_")),
            "root_attr": sys.modules["vexo_retrieval"].retriever is pkg,
        }}))
        """
    )
    assert got["doc"] == "Module for retriever classes."
    assert got["all"] == PACKAGE_ALL and got["all_is_list"]
    assert got["same"] == {n: True for n in DEFINED_IN}
    assert got["where"] == {n: [m, n] for n, m in DEFINED_IN.items()}
    assert got["root_attr"]
    # Besides the exported classes, only the loaded submodules are bound (as any package's are).
    assert set(got["public"]) - set(PACKAGE_ALL) <= {m.rsplit(".", 1)[1] for m in RETRIEVER_MODULES}


def test_star_import_binds_exactly_the_exported_names(run_py_json):
    got = run_py_json(
        """
        import json
        before = set(globals())
        from vexo_retrieval.retriever import *
        print(json.dumps(sorted(set(globals()) - before - {"before"})))
        """
    )
    assert got == sorted(PACKAGE_ALL)


def test_star_import_binds_exactly_the_whole_surface(run_py_json):
    got = run_py_json(
        """
        import json
        import vexo_retrieval.retriever as pkg
        namespace = {}
        exec("from vexo_retrieval.retriever import *", namespace)
        print(json.dumps([pkg.__all__, sorted(n for n in namespace if n != "__builtins__")]))
        """
    )
    exported, bound = got
    assert exported == PACKAGE_ALL and bound == sorted(PACKAGE_ALL)


def test_the_web_search_client_is_needed_by_every_retriever_module(run_py_json):
    got = run_py_json(
        """
        import importlib, json, sys
        sys.modules["nimbrel_sdk"] = None
        outcomes = []
        for target in ("vexo_retrieval.retriever.vector_retriever_v2", "vexo_retrieval.retriever"):
            try:
                importlib.import_module(target)
                outcomes.append("imported")
            except ImportError as exc:
                outcomes.append(type(exc).__name__)
        registered = "vexo_retrieval.retriever" in sys.modules
        del sys.modules["nimbrel_sdk"]
        from vexo_retrieval.retriever import NimbrelWebRetriever, VectorRetriever
        print(json.dumps([outcomes, registered, NimbrelWebRetriever.__name__]))
        """
    )
    assert got == [["ModuleNotFoundError", "ModuleNotFoundError"], False, "NimbrelWebRetriever"]


@pytest.mark.parametrize(
    "module, name",
    [
        ("vexo_retrieval.retriever.retriever", "BaseRetriever"),
        ("vexo_retrieval.retriever.retriever", "T"),
        ("vexo_retrieval.retriever.retriever", "QueryType"),
        ("vexo_retrieval.retriever.datastore_chunk_retriever", "DatastoreChunkRetriever"),
    ],
)
def test_bases_are_importable_only_from_their_own_modules(run_py_json, module, name):
    got = run_py_json(
        f"""
        import json
        try:
            from vexo_retrieval.retriever import {name}
            outcome = "imported"
        except ImportError as exc:
            outcome = type(exc).__name__
        from {module} import {name} as found
        print(json.dumps([outcome, found is not None]))
        """
    )
    assert got == ["ImportError", True]


@pytest.mark.parametrize("first", sorted(RETRIEVER_MODULES) + ["vexo_retrieval.retriever"])
def test_any_module_below_runs_the_package_initialiser_first(run_py_json, first):
    got = run_py_json(
        f"""
        import importlib, json, sys
        importlib.import_module({first!r})
        pkg = sys.modules["vexo_retrieval.retriever"]
        print(json.dumps({{
            "loaded": {LOADED},
            "all": pkg.__all__,
            "root_first": "vexo_retrieval" in sys.modules,
            "foreign": sorted(m for m in ("graphiti_core", "lightrag", "llama_index") if m in sys.modules),
            "constants": "vexo_retrieval.constants" in sys.modules,
        }}))
        """
    )
    assert set(got["loaded"]) >= RETRIEVER_MODULES | {"vexo_retrieval.retriever"}
    assert "vexo_retrieval.retriever.sql_retriever_v2" not in got["loaded"]
    assert "vexo_retrieval.retriever.basic_sql_retriever_v2" not in got["loaded"]
    assert got["all"] == PACKAGE_ALL
    assert got["root_first"] and got["constants"]
    assert got["foreign"] == []


def test_classes_are_created_once_per_process(run_py_json):
    got = run_py_json(
        """
        import importlib, json, sys
        from vexo_retrieval.retriever import VectorRetriever as first
        import vexo_retrieval.retriever.vector_retriever_v2 as m
        again = importlib.import_module("vexo_retrieval.retriever.vector_retriever_v2")
        from vexo_retrieval.retriever.parent_document_retriever import ParentDocumentRetriever
        from vexo_retrieval.retriever.multimodal_vector_retriever import MultimodalVectorRetriever
        print(json.dumps([
            first is m.VectorRetriever is again.VectorRetriever,
            ParentDocumentRetriever.__mro__[1] is first,
            MultimodalVectorRetriever.__mro__[1] is first,
        ]))
        """
    )
    assert got == [True, True, True]


BLOCKED_RUN = """
import importlib, json, sys
import vexo_retrieval
{setup}
outcomes = []
for target in ("vexo_retrieval.retriever", "vexo_retrieval.retriever.vector_retriever_v2", "vexo_retrieval.retriever"):
    try:
        importlib.import_module(target)
        outcomes.append("imported")
    except Exception as exc:
        outcomes.append(type(exc).__name__)
after_failure = {loaded}
registered = "vexo_retrieval.retriever" in sys.modules
bound = hasattr(vexo_retrieval, "retriever")
fulltext_before = sys.modules.get("vexo_retrieval.retriever.fulltext_retriever")
{restore}
from vexo_retrieval.retriever import *
import vexo_retrieval.retriever as pkg
print(json.dumps({{
    "outcomes": outcomes,
    "after_failure": after_failure,
    "registered": registered,
    "bound": bound,
    "all": pkg.__all__,
    "names": all(name in globals() for name in pkg.__all__),
    "fulltext_kept": fulltext_before is not None
        and sys.modules["vexo_retrieval.retriever.fulltext_retriever"] is fulltext_before
        and FulltextRetriever is fulltext_before.FulltextRetriever,
}}))
"""


def _check_failed_then_retried(got, error):
    assert got["outcomes"] == [error, error, error]
    assert not got["registered"] and not got["bound"]
    assert "vexo_retrieval.retriever" not in got["after_failure"]
    assert "vexo_retrieval.retriever.multimodal_vector_retriever" not in got["after_failure"]
    assert got["all"] == PACKAGE_ALL and got["names"]
    # A module whose own top level succeeded stays loaded and is not run again.
    assert got["fulltext_kept"]


def test_a_missing_sibling_module_fails_the_package_which_is_retried(run_py_json):
    got = run_py_json(
        BLOCKED_RUN.format(
            setup='sys.modules["vexo_inference.schema.type_alias"] = None',
            restore='del sys.modules["vexo_inference.schema.type_alias"]',
            loaded=LOADED,
        )
    )
    _check_failed_then_retried(got, "ModuleNotFoundError")


def test_a_missing_sibling_name_fails_the_package_with_an_import_error(run_py_json):
    # A module that takes a name from a sibling library fails to import when the
    # name is missing, as `from module import name` does.
    got = run_py_json(
        BLOCKED_RUN.format(
            setup="import vexo_inference.schema.type_alias as ta\nsaved = ta.EMContent\ndel ta.EMContent",
            restore="ta.EMContent = saved",
            loaded=LOADED,
        )
    )
    _check_failed_then_retried(got, "ImportError")


def test_package_exports_the_composites_in_order():
    assert package.__all__ == PACKAGE_ALL
    assert package.EnsembleRetriever is EnsembleRetriever and package.HierarchicalRetriever is HierarchicalRetriever
    namespace: dict = {}
    exec("from vexo_retrieval.retriever import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(package.__all__)


@pytest.mark.parametrize("name", ["ConstraintMode", "LevelConfig", "HierarchicalRetrieverConfig", "MIN_RETRIEVERS"])
def test_configuration_names_come_only_from_their_module(name):
    with pytest.raises(ImportError):
        exec(f"from vexo_retrieval.retriever import {name}", {})


def test_importing_a_composite_module_first_runs_the_package(run_py_json):
    loaded = run_py_json(
        """
        import json, sys
        import vexo_retrieval.retriever.hierarchical_retriever as h
        print(json.dumps({
            "package": "vexo_retrieval.retriever" in sys.modules,
            "ensemble": "vexo_retrieval.retriever.ensemble_retriever_v2" in sys.modules,
            "exported": sys.modules["vexo_retrieval.retriever"].HierarchicalRetriever is h.HierarchicalRetriever,
        }))
        """
    )
    assert loaded == {"package": True, "ensemble": True, "exported": True}
