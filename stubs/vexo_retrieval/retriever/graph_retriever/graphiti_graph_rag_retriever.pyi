# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Defines the retriever that queries a Graphiti knowledge graph."""

from typing import Any, Literal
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
        default_return_type: ReturnType | Literal['chunks', 'strings', 'string', 'dict'] = ReturnType.CHUNKS,
        **kwargs: Any,
    ) -> None:
        """Query the Graphiti graph behind `data_store`; the graphiti_core package (the "kg" extra) is checked first.

        Args:
            data_store: The Graphiti graph data store: its `query` finds facts, its Graphiti client
                episodes. Held by reference, not checked.
            include_episodes: Whether retrieve also searches the ingested episodes, by BM25 keyword search,
                after the facts; read by its truth value. Defaults to False: facts only.
            default_return_type: The shape retrieve returns when given no `return_type`: ReturnType.CHUNKS,
                STRINGS or STRING, or their value strings. Anything else, DICT and None included, raises
                RetrievalValueError. Defaults to ReturnType.CHUNKS.
            **kwargs: Accepted and ignored.
        """
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> list[Chunk] | list[str] | str:
        """Search facts, then episodes when configured, and return them as chunks, strings or one string.

        Args:
            query: The natural-language question, passed to the back-end unchanged.
            retrieval_params: "num_results" is how many facts and how many episodes to ask for (default 5);
                "num_facts" and "num_episodes", each defaulting to "num_results", set the two apart. A key
                present counts even when its value is None; counts are passed on unchecked. A non-empty
                "filters" raises RetrievalValueError before any search, neither search can apply it; other
                keys are ignored and the dictionary is never changed. Defaults to None: 5 of each.
            event_emitter: Accepted for the common signature and never used: no events are emitted. Defaults
                to None.
            **kwargs: `return_type`: ReturnType.CHUNKS, STRINGS or STRING, or their value strings; when
                absent, the constructor's `default_return_type`. Any other value, None included, raises
                RetrievalValueError before any search. Other keywords are ignored.

        Returns:
            CHUNKS: one chunk per fact, then one per episode, with their metadata and no score; STRINGS: the
            facts' texts, then the episodes' contents; STRING: a facts section and an episodes section, each
            under its header, "" when nothing was found.
        """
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
