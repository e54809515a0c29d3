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
    ) -> None:
        """Build the property-graph index over `data_store` and its composite retriever; the llama_index package (the "kg" extra) is checked first.

        Args:
            data_store: The property-graph store searched, a LlamaIndexGraphRAGDataStore or a llama_index
                PropertyGraphStore; its `llm` and `embed_model`, when set, take precedence over the
                arguments below. Held by reference.
            property_graph_retriever: A ready composite retriever, used as it comes. Defaults to None: one
                is built from the sub-retrievers the store and models allow (vector context when the index
                has a vector store or the store supports vector queries; text-to-Cypher and synonyms when a
                language model is set), and RetrievalValueError is raised when none is possible.
            llama_index_llm: Deprecated, logged with a warning when given: the language model of the
                text-to-Cypher and synonym sub-retrievers, used only when the store holds none. Defaults to
                None.
            embed_model: Deprecated the same way: the embedding model, used only when the store holds none;
                the graph's nodes are embedded exactly when an embedding model is set. Defaults to None.
            vector_store: A llama_index vector store handed to the index. Defaults to None.
            **kwargs: `default_return_type`, the shape retrieve returns when given no `return_type`:
                ReturnType.CHUNKS (the default) or STRINGS, or their value strings; anything else raises
                RetrievalValueError once the index is built. All keywords, `default_return_type` included,
                go to PropertyGraphIndex.from_existing; one that repeats a keyword this retriever sets there
                raises TypeError.
        """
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
        """Retrieve from the property graph, as chunks or as texts.

        Args:
            query: The natural-language question, passed to the back-end unchanged.
            retrieval_params: Keyword arguments of the composite retriever's aretrieve, read from a copy:
                the caller's dictionary is never changed. A non-empty "filters" raises RetrievalValueError,
                the graph cannot apply it; an empty one is dropped. A value that is not a dictionary is
                logged as an error and gives an empty list. Defaults to None: no keywords.
            event_emitter: Accepted for the common signature and never used: no events are emitted. Defaults
                to None.
            **kwargs: `return_type`: ReturnType.CHUNKS or STRINGS, or their value strings; when absent, the
                constructor's default. Any other value, None included, raises RetrievalValueError. Other
                keywords are ignored.

        Returns:
            CHUNKS: one chunk per result, with its id, text, node metadata and score; STRINGS: the results'
            texts. A failure of the search, or of turning its results into chunks, is logged as an error and
            gives an empty list.
        """
    def _setup_vector_context_retriever(self, **kwargs: Any) -> VectorContextRetriever:
        """The sub-retriever over the graph's node embeddings."""
    def _setup_text_to_cypher_retriever(self, **kwargs: Any) -> TextToCypherRetriever:
        """The sub-retriever whose model writes Cypher, tidied by clean_cypher_query unless a validator is given; a text that clean_cypher_query refuses (more than one statement) fails the retrieval, as any failure of the sub-retriever does."""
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
