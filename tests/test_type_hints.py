"""Every public callable of every module shows its types to tools.

The sweep walks the functions of each module and the methods (properties,
static and class methods included) of each class it defines, and asks
inspect.signature and typing.get_type_hints about each: every named parameter
but the instance or class is annotated, the result is annotated, and every
annotation resolves, without importing an optional package.
"""

from __future__ import annotations

import importlib
import inspect
import sys
import typing

import pytest

# Importing these loads every module of the package that exists so far.
ENTRY_POINTS = [
    "vexo_retrieval",
    "vexo_retrieval.constants",
    "vexo_retrieval.exceptions",
    "vexo_retrieval.schema",
    "vexo_retrieval.utils",
    "vexo_retrieval.utils.dict_utils",
    "vexo_retrieval.retriever",
    "vexo_retrieval.chunk_processor",
]

OPTIONAL = ["cohere", "FlagEmbedding", "graphiti_core", "lightrag", "llama_index"]

SWEEP = r'''
import importlib, inspect, sys, types, typing

def modules(entry_points):
    for name in entry_points:
        importlib.import_module(name)
    return sorted(
        m for m in list(sys.modules)
        if (m == "vexo_retrieval" or m.startswith("vexo_retrieval.")) and m != "vexo_retrieval._testing"
    )

def callables(module):
    """(qualified name, callable) for each function and method the module defines."""
    for name, value in sorted(vars(module).items()):
        if name.startswith("__") or getattr(value, "__module__", None) != module.__name__:
            continue
        if isinstance(value, type):
            for attr, member in vars(value).items():
                if attr.startswith("__") and attr.endswith("__") and attr != "__init__":
                    continue  # the data model's own (dataclass and model builders write some)
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                elif isinstance(member, property):
                    for accessor in (member.fget, member.fset):
                        if accessor is not None:
                            yield f"{name}.{attr}.{accessor is member.fset and 'setter' or 'getter'}", accessor
                    continue
                elif hasattr(member, "__wrapped__"):  # decorators of validation libraries
                    member = member.__wrapped__
                if callable(member) and getattr(member, "__module__", None) == module.__name__:
                    yield f"{name}.{attr}", member
        elif callable(value):
            yield name, value

def unannotated(fn):
    """The names of what lacks an annotation in fn's signature (the instance or
    class, and a catch-all *args or **kwargs, may stand bare)."""
    sig = inspect.signature(fn)
    variadic = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    missing = [
        p.name for i, p in enumerate(sig.parameters.values())
        if p.annotation is inspect.Parameter.empty
        and not (i == 0 and p.name in ("self", "cls"))
        and p.kind not in variadic
    ]
    if sig.return_annotation is inspect.Signature.empty:
        missing.append("return")
    return missing

def typing_only(module_name):
    """The names a module imports for type checkers only (from an optional package)."""
    finder = next(f for f in sys.meta_path if hasattr(f, "_vexo_retrieval_finder"))
    return {name for name, _source, type_only in finder._imports(module_name) if type_only}

def hints(fn):
    # A name imported for type checkers only stands for itself, as under TYPE_CHECKING.
    stand_ins = {name: type(name, (), {}) for name in typing_only(fn.__module__)}
    return typing.get_type_hints(fn, localns=stand_ins or None)

def unresolved(fn):
    return sorted(k for k, v in hints(fn).items() if isinstance(v, (str, typing.ForwardRef)))
'''


def sweep_namespace():
    namespace: dict = {}
    exec(SWEEP, namespace)
    return namespace


SWEEPER = sweep_namespace()


def our_modules():
    return SWEEPER["modules"](ENTRY_POINTS)


@pytest.mark.parametrize("module_name", our_modules())
def test_every_callable_of_the_module_is_annotated_and_resolves(module_name):
    module = importlib.import_module(module_name)
    found = list(SWEEPER["callables"](module))
    problems = {}
    for qualname, fn in found:
        missing = SWEEPER["unannotated"](fn)
        unresolved = SWEEPER["unresolved"](fn)
        if missing or unresolved:
            problems[qualname] = {"missing": missing, "unresolved": unresolved}
    assert problems == {}


def test_the_sweep_reaches_the_callables_it_is_for():
    # A guard on the sweep itself: it sees methods, static methods and properties.
    names = {
        name: dict(SWEEPER["callables"](importlib.import_module(name)))
        for name in (
            "vexo_retrieval.retriever.multimodal_vector_retriever",
            "vexo_retrieval.utils.rank_fusion",
            "vexo_retrieval.chunk_processor.mergers",
        )
    }
    assert "MultimodalVectorRetriever._validate_store" in names["vexo_retrieval.retriever.multimodal_vector_retriever"]
    assert "MultimodalVectorRetriever._retrieve_single" in names["vexo_retrieval.retriever.multimodal_vector_retriever"]
    assert {"Fuseable.score.getter", "Fuseable.score.setter", "Fuseable.id.getter"} <= set(
        names["vexo_retrieval.utils.rank_fusion"]
    )
    assert "merge_overlapping_strings" in names["vexo_retrieval.chunk_processor.mergers"]


def test_made_functions_are_annotated_too():
    from vexo_retrieval.chunk_processor.mergers import concatenate, merge_overlapping_strings

    for factory in (concatenate, merge_overlapping_strings):
        merger = factory()
        assert SWEEPER["unannotated"](merger) == []
        assert SWEEPER["unresolved"](merger) == []


def test_sweeping_everything_imports_no_optional_package(run_py_json):
    hints = run_py_json(
        SWEEP
        + f"""
import json
count = 0
for name in modules({ENTRY_POINTS!r}):
    for qualname, fn in callables(sys.modules[name]):
        hints(fn)
        inspect.signature(fn)
        count += 1
print(json.dumps({{"count": count, "loaded": sorted(m for m in {OPTIONAL!r} if m in sys.modules)}}))
"""
    )
    assert hints["loaded"] == []
    assert hints["count"] > 50


@pytest.mark.parametrize(
    "module_name, qualname",
    [
        ("vexo_retrieval.retriever.nimbrel_retriever", "NimbrelWebRetriever.create"),
        ("vexo_retrieval.filter_extractor.schema", "MetadataCatalog.from_pydantic"),
        ("vexo_retrieval.filter_extractor.lm_filter_extractor", "LMFilterExtractor.from_metadata_catalog"),
        ("vexo_retrieval.reranker.similarity_based_reranker", "SimilarityBasedReranker.from_config"),
        ("vexo_retrieval.reranker.dm_reranker", "DMReranker.from_config"),
        ("vexo_retrieval.retriever.hierarchical_retriever", "HierarchicalRetrieverConfig.validate_config"),
    ],
)
def test_what_gives_an_instance_of_the_class_it_is_called_on_returns_self(module_name, qualname):
    # Called on a subclass (or on its instance) these give the subclass, so a checker must see it too.
    functions = dict(SWEEPER["callables"](importlib.import_module(module_name)))
    assert SWEEPER["hints"](functions[qualname])["return"] is typing.Self


def _store():
    from vexo_datastore.data_store import InMemoryDataStore
    from vexo_inference import HashingEMInvoker

    return InMemoryDataStore(em_invoker=HashingEMInvoker())


def _jina():
    from vexo_retrieval.reranker import JinaReranker

    return JinaReranker(api_key="key", top_n=3)


def _vector():
    from vexo_retrieval.retriever import VectorRetriever

    return VectorRetriever(_store())


def _parent_document():
    from vexo_retrieval.retriever import ParentDocumentRetriever

    return ParentDocumentRetriever(_store(), _store(), parent_top_k=2)


def _pii_aware():
    from vexo_retrieval.retriever import PIIAwareRetriever
    from vexo_retrieval.retriever.pii_resolver import MetadataPIIResolver

    return PIIAwareRetriever(_store(), MetadataPIIResolver(), weights=[0.25, 0.75])


def _ensemble():
    from vexo_retrieval.retriever import EnsembleRetriever

    return EnsembleRetriever([_vector(), _vector()], weights=[1.0, 3.0], min_candidate=2)


def _hierarchical():
    from vexo_retrieval.retriever import HierarchicalRetriever
    from vexo_retrieval.retriever.hierarchical_retriever import HierarchicalRetrieverConfig, LevelConfig

    level = LevelConfig(name="doc", retriever=_vector(), top_k=3, filter_key="doc_id")
    return HierarchicalRetriever(HierarchicalRetrieverConfig(levels=[level]))


def _merging():
    from vexo_retrieval.chunk_processor import MergingChunkProcessor

    return MergingChunkProcessor()


def _metadata_merger():
    from vexo_retrieval.chunk_processor import ChunkMetadataMerger, pick_first

    return ChunkMetadataMerger({"topic": pick_first}, retained_keys={"topic"})


def _sql():
    from sql_fixtures import sqlite_store
    from vexo_inference import LMRequestProcessor, ScriptedLMInvoker

    from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever

    return BasicSQLRetriever(sqlite_store(), LMRequestProcessor(ScriptedLMInvoker({})))


def _many_to_one():
    from vexo_inference import ScriptedLMInvoker

    from vexo_retrieval.query_transformer import ManyToOneQueryTransformer

    return ManyToOneQueryTransformer(lm_invoker=ScriptedLMInvoker({}))


def _text_to_sql():
    from vexo_inference import ScriptedLMInvoker

    from vexo_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer

    return TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker({}), dialect="sqlite", retry_params=["error"])


def _dm():
    from vexo_inference import CallableDMInvoker

    from vexo_retrieval.reranker import DMReranker

    return DMReranker(CallableDMInvoker(lambda *args, **kwargs: None), top_n=2, hyperparameters={"t": 0})


def _nimbrel():
    from vexo_retrieval.retriever import NimbrelWebRetriever

    return NimbrelWebRetriever("http://127.0.0.1:1", "token")


def _pii_resolver():
    from vexo_retrieval.retriever.pii_resolver import MetadataPIIResolver

    return MetadataPIIResolver()


def _legacy_sql():
    import warnings

    from sql_fixtures import legacy_store

    from vexo_retrieval.retriever.sql_retriever import BasicSQLRetriever

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return BasicSQLRetriever(legacy_store(), preprocess_query_func=str.strip)


def _cohere():
    pytest.importorskip("cohere")
    from vexo_retrieval.reranker import CohereBedrockReranker

    return CohereBedrockReranker("cohere.rerank-v3-5:0", "access", "secret")


def _lm_filter_extractor():
    from vexo_inference import ScriptedLMInvoker

    from vexo_retrieval.filter_extractor import FieldDescriptor, LMFilterExtractor, MetadataCatalog
    from vexo_retrieval.filter_extractor.schema import VectorRetrieverParams

    catalog = MetadataCatalog(fields=[FieldDescriptor(name="metadata.year", python_type=int)])
    return LMFilterExtractor(ScriptedLMInvoker({}), catalog, VectorRetrieverParams)


def _parameter_extractor():
    from vexo_inference import LMRequestProcessor, ScriptedLMInvoker

    from vexo_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor

    return LMBasedRetrievalParameterExtractor(LMRequestProcessor(ScriptedLMInvoker({})), {"type": "object"})


def _light_rag():
    pytest.importorskip("lightrag")
    from vexo_datastore.graph_data_store import InMemoryLightRAG, LightRAGDataStore

    from vexo_retrieval.retriever.graph_retriever import LightRAGRetriever

    return LightRAGRetriever(LightRAGDataStore(InMemoryLightRAG()))


@pytest.mark.parametrize(
    "build, attributes",
    [
        (_light_rag, ["data_store"]),
        (_legacy_sql, ["sql_data_store", "lm_request_processor", "extract_func", "preprocess_query_func"]),
        (_cohere, ["model_name", "fallback_to_original", "access_key_id", "secret_access_key", "region_name"]),
        (_lm_filter_extractor, ["metadata_catalog", "retrieval_params_type"]),
        (_parameter_extractor, ["lm_request_processor", "validator"]),
        (_sql, ["data_store", "lm_request_processor", "extract_func", "preprocess_query_func"]),
        (_many_to_one, ["combine_func", "extract_func", "on_error"]),
        (_text_to_sql, ["dialect", "max_retries", "retry_params", "retry_extract_func", "extract_func", "on_error"]),
        (_dm, ["top_n", "relevance_question", "hyperparameters"]),
        (_nimbrel, ["base_url", "client"]),
        (_pii_resolver, ["metadata_field"]),
        (_ensemble, ["retrievers", "weights", "fusion_fn", "rank_constant", "min_candidate"]),
        (_hierarchical, ["config"]),
        (_merging, ["prev_chunk_id_metadata", "next_chunk_id_metadata", "id_merger_func", "content_merger_func",
                    "metadata_merger"]),
        (_metadata_merger, ["merger_map", "default_merger", "retained_keys"]),
        (_jina, ["model", "top_n", "timeout", "fallback_to_original"]),
        (_vector, ["data_store"]),
        (
            _parent_document,
            ["data_store", "parent_data_store", "parent_metadata_field", "blank_id_str_set", "filter_key_id",
             "parent_top_k"],
        ),
        (_pii_aware, ["data_store", "pii_resolver", "weights", "rank_constant", "min_candidate",
                      "metadata_entities_field"]),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_public_state_is_annotated_and_holds_what_it_says(build, attributes):
    # An unannotated attribute does not exist for a type checker; an annotated one must tell the truth.
    from pydantic import BaseModel, ConfigDict, TypeAdapter

    instance = build()
    hints = typing.get_type_hints(type(instance))
    assert [name for name in attributes if name not in hints] == []
    for name in attributes:
        hint = hints[name]
        # A model carries its own configuration; anything else may name plain classes.
        model = isinstance(hint, type) and issubclass(hint, BaseModel)
        config = None if model else ConfigDict(arbitrary_types_allowed=True)
        TypeAdapter(hint, config=config).validate_python(getattr(instance, name), strict=True)
