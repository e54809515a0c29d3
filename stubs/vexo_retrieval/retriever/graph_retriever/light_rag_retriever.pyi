# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Defines the retriever that queries a LightRAG knowledge graph."""

import json_repair
from pydantic import BaseModel
from typing import Any
from vexo_core.event import EventEmitter
from vexo_core.schema import Chunk
from vexo_core.utils import LoggerManager
from vexo_core.utils.imports import check_optional_packages
from vexo_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore
from vexo_retrieval.retriever.graph_retriever.constants import LightRAGRetrievalSection, ReturnType
from vexo_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever


class LightRAGNode(BaseModel):
    """An entity of the knowledge graph."""
    id: int
    entity: str | None = ...
    type: str | None = ...
    description: str | None = ...
    created_at: str | None = ...
    file_path: str | None = ...


class LightRAGEdge(BaseModel):
    """A relationship between two entities of the knowledge graph."""
    id: int
    entity_source: str | None = ...
    entity_target: str | None = ...
    description: str | None = ...
    created_at: str | None = ...
    file_path: str | None = ...


class LightRAGRetrievalResult(BaseModel):
    """The chunks, entities and relationships of one LightRAG context."""
    chunks: list[Chunk]
    nodes: list[LightRAGNode]
    edges: list[LightRAGEdge]


class LightRAGRetriever(BaseGraphRAGRetriever):
    """Answers a query from a LightRAG knowledge graph."""
    def __init__(self, data_store: BaseLightRAGDataStore) -> None: ...
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        return_type: ReturnType = ...,
        only_need_context: bool | None = None,
    ) -> str | list[str] | list[Chunk] | dict[str, Any]:
        """Query the store; with only the context asked for, return its document chunks, their texts, or a dictionary of chunks, nodes and edges."""
    def _convert_to_chunks(self, result: str) -> list[Chunk]:
        """The document chunks of a context."""
    def _convert_to_nodes(self, result: str) -> list[LightRAGNode]:
        """The entities of a context."""
    def _convert_to_edges(self, result: str) -> list[LightRAGEdge]:
        """The relationships of a context."""
    def _postprocess_result(self, result: str) -> LightRAGRetrievalResult:
        """The chunks, entities and relationships of a context."""
