"""What the host sees of the composite retrievers: classes, signatures, markers and the package surface."""

from __future__ import annotations

import asyncio
import inspect

import pytest
from vexo_core.schema import Chunk
from vexo_core.schema.component import is_main

import vexo_retrieval.retriever as package
from vexo_retrieval.retriever import ensemble_retriever_v2, hierarchical_retriever
from vexo_retrieval.retriever.retriever import BaseRetriever
from vexo_retrieval.utils.rank_fusion import FuseableT

EnsembleRetriever = ensemble_retriever_v2.EnsembleRetriever
HierarchicalRetriever = hierarchical_retriever.HierarchicalRetriever


def own_names(cls):
    return [n for n in vars(cls) if not (n.startswith("__") and n.endswith("__")) or n == "__init__"]


def test_ensemble_class():
    assert (EnsembleRetriever.__module__, EnsembleRetriever.__qualname__) == (
        "vexo_retrieval.retriever.ensemble_retriever_v2",
        "EnsembleRetriever",
    )
    assert EnsembleRetriever.__bases__ == (BaseRetriever,)
    assert EnsembleRetriever.__orig_bases__ == (BaseRetriever[list[FuseableT]],)
    assert ensemble_retriever_v2.MIN_RETRIEVERS == 2
    assert own_names(EnsembleRetriever) == [
        "__init__",
        "_retrieve_single",
        "rank_fusion",
        "_validate_and_normalize_weights",
        "_validate_retriever_outputs",
    ]
    # retrieve is the base's, marked main; rank_fusion is not marked.
    assert EnsembleRetriever.retrieve is BaseRetriever.retrieve and is_main(EnsembleRetriever.retrieve)
    assert not is_main(EnsembleRetriever.rank_fusion)


def test_hierarchical_classes():
    for name in ("ConstraintMode", "LevelConfig", "HierarchicalRetrieverConfig", "HierarchicalRetriever"):
        cls = getattr(hierarchical_retriever, name)
        assert (cls.__module__, cls.__qualname__) == ("vexo_retrieval.retriever.hierarchical_retriever", name)
    assert hierarchical_retriever.ConstraintMode.__bases__ == (__import__("enum").StrEnum,)
    assert HierarchicalRetriever.__orig_bases__ == (BaseRetriever[list[Chunk]],)
    assert own_names(HierarchicalRetriever) == [
        "__init__",
        "_retrieve_single",
        "_determine_constraint_ids",
        "_build_level_filter",
        "_retrieve_level",
        "_stable_sort_and_limit",
    ]
    # All protected methods are instance methods.
    for name in own_names(HierarchicalRetriever):
        assert not isinstance(inspect.getattr_static(HierarchicalRetriever, name), (staticmethod, classmethod))
    field = hierarchical_retriever.LevelConfig.model_fields["retriever"]
    assert field.annotation == BaseRetriever[list[Chunk]]
    assert [type(m).__name__ for m in field.metadata] == ["SkipValidation"]


@pytest.mark.parametrize(
    "cls, name, signature, is_coroutine",
    [
        (EnsembleRetriever, "__init__", "(self, retrievers, weights=None, fusion_fn='rrf', rank_constant=60, min_candidate=None)", False),
        (EnsembleRetriever, "_retrieve_single", "(self, query=None, **kwargs)", True),
        (EnsembleRetriever, "rank_fusion", "(self, query, top_k=10, query_filter=None, **kwargs)", True),
        (EnsembleRetriever, "_validate_and_normalize_weights", "(self, weights, num_retrievers)", False),
        (EnsembleRetriever, "_validate_retriever_outputs", "(self, retriever_results)", False),
        (HierarchicalRetriever, "__init__", "(self, config)", False),
        (HierarchicalRetriever, "_retrieve_single", "(self, query=None, **kwargs)", True),
        (HierarchicalRetriever, "_determine_constraint_ids", "(self, level, level_idx, results_by_level)", False),
        (HierarchicalRetriever, "_build_level_filter", "(self, base_filter, level, constraint_ids)", False),
        (HierarchicalRetriever, "_retrieve_level", "(self, level, query, level_filter, constraint_ids, **kwargs)", True),
        (HierarchicalRetriever, "_stable_sort_and_limit", "(self, chunks, limit)", False),
    ],
)
def test_signatures(cls, name, signature, is_coroutine):
    method = getattr(cls, name)
    assert str(inspect.signature(method)) == signature
    assert inspect.iscoroutinefunction(method) is is_coroutine
    assert method.__qualname__ == f"{cls.__qualname__}.{name}"


def test_every_parameter_may_be_passed_by_position():
    class Child:
        async def retrieve(self, query, **kwargs):
            return [Chunk(id=query, content="x", score=kwargs["top_k"])]

    ensemble = EnsembleRetriever([Child(), Child()], [0.5, 0.5], "concat", 1, 3)
    assert (ensemble.fusion_fn.__name__, ensemble.rank_constant, ensemble.min_candidate) == ("concat_fusion", 1, 3)
    assert [c.score for c in asyncio.run(ensemble.rank_fusion("q", 4, None))] == [3.0]


def test_package_exports_the_composites_in_order():
    # The retrievers of other subsystems take their places in between.
    expected = [
        "EnsembleRetriever",
        "FulltextRetriever",
        "HierarchicalRetriever",
        "HybridRetriever",
        "MultimodalVectorRetriever",
        "ParentDocumentRetriever",
        "VectorRetriever",
    ]
    assert [name for name in package.__all__ if name in expected] == expected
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


def test_quickstart_example_shows_both_composites(run_py):
    """The README's example runs and prints the ensemble and the two-level hierarchy."""
    from pathlib import Path

    example = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"
    out = run_py(f"import runpy; runpy.run_path({str(example)!r}, run_name='__main__')")
    lines = out.splitlines()
    ensemble_at = lines.index("ensemble of vector and full-text search:")
    assert lines[ensemble_at + 1].split()[1] == "water-1"
    assert "chunks of the best-matching guide: ['tea-1', 'tea-3', 'water-1']" in lines
