# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Defines the retriever that queries a Graphiti knowledge graph."""

from typing import Any
from vexo_core.event import EventEmitter
from vexo_core.schema import Chunk
from vexo_core.utils.imports import check_optional_packages
from vexo_datastore.graph_data_store.graphiti_graph_rag_data_store import GraphitiGraphRAGDataStore
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.graph_retriever.constants import (
    GraphitiRetrieverConfig,
    GraphitiRetrieverSeparators,
    ReturnType,
)
from vexo_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever


class GraphitiGraphRAGRetriever(BaseGraphRAGRetriever):
    """Answers a query with the facts, and optionally the episodes, of a Graphiti knowledge graph."""
    def __init__(
        self,
        data_store: GraphitiGraphRAGDataStore,
        include_episodes: bool = False,
        default_return_type: ReturnType = ...,
        **kwargs: Any,
    ) -> None: ...
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> list[Chunk] | list[str] | str:
        """Search facts, then episodes when configured, and return them as chunks, strings or one string."""
    async def _search_episodes(self, query: str, num_episodes: int) -> list[Any]:
        """The episodes that match the query by BM25, in the store's index when it names one."""
    def _convert_to_chunks(self, facts: list[Any], episodes: list[Any]) -> list[Chunk]:
        """One chunk per fact, then one per episode."""
    def _convert_to_strings(self, facts: list[Any], episodes: list[Any]) -> list[str]:
        """The facts' texts, then the episodes' contents."""
    def _convert_to_string(self, facts: list[Any], episodes: list[Any]) -> str:
        """A facts section and an episodes section, each under its header."""
    def _build_fact_metadata(self, fact: Any) -> dict[str, Any]:
        """The metadata of a fact's chunk."""
    def _build_episode_metadata(self, episode: Any) -> dict[str, Any]:
        """The metadata of an episode's chunk."""
