# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Defines the retriever implementation to retrieve from a knowledge graph with LlamaIndex PropertyGraphIndex."""

from llama_index.core.base.embeddings.base import BaseEmbedding
from llama_index.core.base.llms.base import BaseLLM
from llama_index.core.graph_stores.types import PropertyGraphStore
from llama_index.core.indices.property_graph import (
    LLMSynonymRetriever,
    PGRetriever,
    TextToCypherRetriever,
    VectorContextRetriever,
)
from llama_index.core.vector_stores.types import BasePydanticVectorStore
from logging import Logger
from typing import Any
from vexo_core.event import EventEmitter
from vexo_core.schema import Chunk
from vexo_core.utils import LoggerManager
from vexo_core.utils.imports import check_optional_packages
from vexo_datastore.graph_data_store.llama_index_graph_rag_data_store import LlamaIndexGraphRAGDataStore
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.graph_retriever.constants import ReturnType
from vexo_retrieval.retriever.graph_retriever.graph_rag_retriever import BaseGraphRAGRetriever
from vexo_retrieval.retriever.graph_retriever.util import clean_cypher_query

logger: Logger


class LlamaIndexGraphRAGRetriever(BaseGraphRAGRetriever):
    """Answers a query from a LlamaIndex property graph through vector-context, text-to-Cypher and synonym sub-retrievers."""
    def __init__(
        self,
        data_store: LlamaIndexGraphRAGDataStore | PropertyGraphStore,
        property_graph_retriever: PGRetriever | None = None,
        llama_index_llm: BaseLLM | None = None,
        embed_model: BaseEmbedding | None = None,
        vector_store: BasePydanticVectorStore | None = None,
        **kwargs: Any,
    ) -> None: ...
    def _setup_property_graph_retriever(
        self,
        graph_store: LlamaIndexGraphRAGDataStore | PropertyGraphStore,
        property_graph_retriever: PGRetriever | None = None,
        **kwargs: Any,
    ) -> PGRetriever:
        """The given composite retriever, or one over the sub-retrievers the store and models allow."""
    async def retrieve(
        self,
        query: str,
        retrieval_params: dict[str, Any] | None = None,
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> str | list[str] | list[Chunk] | dict[str, Any]:
        """Retrieve from the property graph, as chunks or as texts."""
    def _setup_vector_context_retriever(self, **kwargs: Any) -> VectorContextRetriever:
        """The sub-retriever over the graph's node embeddings."""
    def _setup_text_to_cypher_retriever(self, **kwargs: Any) -> TextToCypherRetriever:
        """The sub-retriever whose model writes Cypher, tidied by clean_cypher_query unless a validator is given."""
    def _setup_llm_synonym_retriever(self, **kwargs: Any) -> LLMSynonymRetriever:
        """The sub-retriever that expands the query into synonyms with the model."""
    def _check_and_warn_deprecated_param(
        self,
        param_name: str,
        param_value: Any,
        data_store: LlamaIndexGraphRAGDataStore | PropertyGraphStore,
        data_store_attr: str,
        example_usage: str,
    ) -> None:
        """Log that a deprecated argument was given, and what replaces it."""
