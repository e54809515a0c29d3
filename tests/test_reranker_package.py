"""The reranker package surface and what importing it loads (one fresh interpreter per check)."""

from __future__ import annotations


RERANKER_ALL = [
    "CohereBedrockReranker",
    "DMReranker",
    "FlagEmbeddingReranker",
    "JinaAPIError",
    "JinaClientError",
    "JinaReranker",
    "JinaServerError",
    "SimilarityBasedReranker",
    "SimilarityReranker",
    "TEIReranker",
]

MODULES = [
    "vexo_retrieval.reranker",
    "vexo_retrieval.reranker._legacy_jina_errors",
    "vexo_retrieval.reranker.cohere_bedrock_reranker",
    "vexo_retrieval.reranker.dm_reranker",
    "vexo_retrieval.reranker.flag_embedding_reranker",
    "vexo_retrieval.reranker.jina_error_extractor",
    "vexo_retrieval.reranker.jina_reranker",
    "vexo_retrieval.reranker.reranker",
    "vexo_retrieval.reranker.similarity_based_reranker",
    "vexo_retrieval.reranker.similarity_reranker",
    "vexo_retrieval.reranker.tei_reranker",
]


def test_done_check_line(run_py):
    out = run_py(
        "import sys, vexo_retrieval.reranker as r; "
        "print(r.__all__, 'cohere' in sys.modules, 'FlagEmbedding' in sys.modules)"
    )
    assert out == f"{RERANKER_ALL!r} False False\n"


def test_star_import_and_sources(run_py_json):
    got = run_py_json(
        """
        import json
        ns = {}
        exec("from vexo_retrieval.reranker import *", ns)
        import vexo_retrieval.reranker as pkg
        from vexo_retrieval.reranker import _legacy_jina_errors as legacy
        print(json.dumps({
            "names": sorted(k for k in ns if k != "__builtins__"),
            "doc": pkg.__doc__,
            "base": hasattr(pkg, "BaseReranker"),
            "legacy": pkg.JinaAPIError is legacy.JinaAPIError,
            "modules": {n: getattr(pkg, n).__module__ for n in pkg.__all__},
        }))
        """
    )
    assert got["names"] == sorted(RERANKER_ALL)
    assert got["doc"] == "Modules concerning the rerankers used in Gen AI applications."
    assert got["base"] is False and got["legacy"] is True
    assert got["modules"]["TEIReranker"] == "vexo_retrieval.reranker.tei_reranker"
    assert got["modules"]["JinaClientError"] == "vexo_retrieval.reranker._legacy_jina_errors"


def test_one_module_loads_the_whole_package(run_py_json):
    got = run_py_json(
        """
        import json, sys
        import vexo_retrieval.reranker.tei_reranker
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("vexo_retrieval.reranker"))))
        """
    )
    assert got == MODULES


def test_package_imports_without_the_optional_packages(run_py_json):
    got = run_py_json(
        """
        import json, sys
        sys.modules["cohere"] = None
        sys.modules["FlagEmbedding"] = None
        import vexo_retrieval.reranker as r
        out = {}
        for name, make in (("cohere", lambda: r.CohereBedrockReranker("m", "a", "b")),
                           ("flag", lambda: r.FlagEmbeddingReranker("p"))):
            try:
                make()
                out[name] = "built"
            except ImportError as e:
                out[name] = "ImportError"
        print(json.dumps(out))
        """
    )
    assert got == {"cohere": "ImportError", "flag": "ImportError"}


def test_failed_import_is_retried(run_py_json):
    got = run_py_json(
        """
        import json, sys
        saved = sys.modules.get("scipy.spatial.distance")
        sys.modules["scipy.spatial.distance"] = None
        first = None
        try:
            import vexo_retrieval.reranker
        except ImportError as e:
            first = "ImportError"
        registered = "vexo_retrieval.reranker" in sys.modules
        del sys.modules["scipy.spatial.distance"]
        import vexo_retrieval.reranker as r
        print(json.dumps([first, registered, len(r.__all__)]))
        """
    )
    assert got == ["ImportError", False, 10]


def test_every_annotation_resolves():
    """Each declared annotation names something its module binds (no optional package needed)."""
    import inspect
    import sys
    import typing

    import vexo_retrieval.reranker  # noqa: F401

    checked = 0
    for name, module in sorted(sys.modules.items()):
        if not name.startswith("vexo_retrieval.reranker"):
            continue
        for obj in list(vars(module).values()):
            if getattr(obj, "__module__", None) != name:
                continue
            members = [obj] + [m for _, m in inspect.getmembers(obj) if callable(m)] if inspect.isclass(obj) else [obj]
            for member in members:
                if getattr(member, "__module__", None) == name and hasattr(member, "__annotations__"):
                    typing.get_type_hints(member)
                    checked += 1
    assert checked > 30
