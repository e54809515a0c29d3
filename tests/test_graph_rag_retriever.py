"""The graph retriever base, the graph constants and the graph package."""

from __future__ import annotations

import asyncio
import inspect
import typing

import pytest

from vexo_core.schema.component import is_main
from vexo_retrieval.exceptions import RetrievalNotImplementedError
from vexo_retrieval.retriever.graph_retriever.constants import (
    GraphitiRetrieverConfig,
    GraphitiRetrieverSeparators,
    LightRAGRetrievalSection,
    ReturnType,
)
from vexo_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever


def test_return_type_is_a_string_enumeration():
    assert [m.value for m in ReturnType] == ["chunks", "strings", "string", "dict"]
    assert [m.name for m in ReturnType] == ["CHUNKS", "STRINGS", "STRING", "DICT"]
    assert ReturnType("chunks") is ReturnType.CHUNKS
    assert ReturnType.STRING == "string" and hash(ReturnType.STRING) == hash("string")
    assert f"{ReturnType.DICT}" == "dict" and str(ReturnType.DICT) == "dict"


def test_section_headers_and_graphiti_texts():
    assert [(m.name, m.value) for m in LightRAGRetrievalSection] == [
        ("ENTITIES", "-----Entities(KG)-----"),
        ("RELATIONSHIPS", "-----Relationships(KG)-----"),
        ("DOCUMENT_CHUNKS", "-----Document Chunks(DC)-----"),
    ]
    assert GraphitiRetrieverConfig.DEFAULT_NUM_RESULTS == 5 and type(GraphitiRetrieverConfig.DEFAULT_NUM_RESULTS) is int
    assert GraphitiRetrieverSeparators.FACTS == "-----Facts(KG)-----"
    assert GraphitiRetrieverSeparators.EPISODES == "-----Episodes-----"
    assert GraphitiRetrieverSeparators.SECTION == GraphitiRetrieverSeparators.FACT == GraphitiRetrieverSeparators.EPISODE == "\n\n"


def test_base_is_abstract_and_its_retrieve_is_the_marked_main_operation():
    from abc import ABC

    from vexo_core.schema import Component

    assert BaseGraphRAGRetriever.__mro__[1:3] == (Component, ABC)
    with pytest.raises(TypeError):
        BaseGraphRAGRetriever()

    class Incomplete(BaseGraphRAGRetriever):
        pass

    with pytest.raises(TypeError):
        Incomplete()
    retrieve = BaseGraphRAGRetriever.__dict__["retrieve"]
    assert retrieve.__isabstractmethod__ and is_main(retrieve) and inspect.iscoroutinefunction(retrieve)
    assert str(inspect.signature(retrieve)) == (
        "(self, query: str, retrieval_params: dict[str, typing.Any] | None = None, "
        "event_emitter: vexo_core.event.EventEmitter | None = None, **kwargs: Any) "
        "-> str | list[str] | list[vexo_core.schema.chunk.Chunk] | dict[str, typing.Any]"
    )
    assert typing.get_type_hints(retrieve)["query"] is str


def test_a_subclass_delegating_to_the_base_gets_the_default_message():
    class Delegating(BaseGraphRAGRetriever):
        async def retrieve(self, query, retrieval_params=None, event_emitter=None, **kwargs):
            return await super().retrieve(query, retrieval_params, event_emitter, **kwargs)

    with pytest.raises(RetrievalNotImplementedError) as raised:
        asyncio.run(Delegating().retrieve("q"))
    assert str(raised.value) == RetrievalNotImplementedError.default_message


def test_package_surface(run_py_json):
    got = run_py_json(
        """
        import json, sys
        import vexo_retrieval.retriever.graph_retriever as pkg
        import vexo_retrieval.retriever as retrievers
        print(json.dumps({
            "doc": pkg.__doc__,
            "all": pkg.__all__,
            "where": [getattr(pkg, n).__module__ for n in pkg.__all__],
            "base_exported": hasattr(pkg, "BaseGraphRAGRetriever") or hasattr(retrievers, "GraphitiGraphRAGRetriever"),
            "same": retrievers.LightRAGRetriever is pkg.LightRAGRetriever
                    and retrievers.LlamaIndexGraphRAGRetriever is pkg.LlamaIndexGraphRAGRetriever,
            "util": "vexo_retrieval.retriever.graph_retriever.util" in sys.modules,
            "foreign": [m for m in ("graphiti_core", "lightrag", "llama_index") if m in sys.modules],
        }))
        """
    )
    assert got["doc"] == "A package for knowledge graph retrieval."
    assert got["all"] == ["GraphitiGraphRAGRetriever", "LightRAGRetriever", "LlamaIndexGraphRAGRetriever"]
    prefix = "vexo_retrieval.retriever.graph_retriever."
    assert got["where"] == [prefix + m for m in ("graphiti_graph_rag_retriever", "light_rag_retriever", "llama_index_graph_rag_retriever")]
    assert not got["base_exported"] and got["same"] and got["util"]
    assert got["foreign"] == []


@pytest.mark.parametrize(
    "module, cls, package, build",
    [
        ("graphiti_graph_rag_retriever", "GraphitiGraphRAGRetriever", "graphiti_core", "cls(object())"),
        ("light_rag_retriever", "LightRAGRetriever", "lightrag", "cls(object())"),
        ("llama_index_graph_rag_retriever", "LlamaIndexGraphRAGRetriever", "llama_index", "cls(object())"),
    ],
)
def test_a_missing_graph_package_fails_in_the_constructor(run_py_json, module, cls, package, build):
    got = run_py_json(
        f"""
        import json, sys
        sys.modules[{package!r}] = None  # as if it were not installed
        from vexo_retrieval.retriever.graph_retriever.{module} import {cls} as cls
        try:
            {build}
            outcome = ["built", ""]
        except ImportError as exc:
            outcome = [type(exc).__name__, str(exc)]
        print(json.dumps(outcome))
        """
    )
    assert got[0] == "ImportError" and repr(package) in got[1] and '"kg"' in got[1]
