# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval of parent chunks through their children's vector matches."""

from typing import Any
from vexo_core.schema import Chunk
from vexo_datastore.core.filters import in_
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter, QueryOptions
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_retrieval import RetrievalValueError
from vexo_retrieval.exceptions import RetrievalTypeError
from vexo_retrieval.retriever.vector_retriever_v2 import VectorRetriever

DEFAULT_PARENT_METADATA_FIELD: str
DEFAULT_BLANK_ID_STR_SET: set[str]
DEFAULT_FILTER_KEY_ID: str


class ParentDocumentRetriever(VectorRetriever):
    """Finds child chunks by vector search and returns the parent chunks they name."""
    def __init__(
        self,
        child_data_store: BaseDataStore,
        parent_data_store: BaseDataStore,
        parent_metadata_field: str = 'parent_chunk',
        blank_id_str_set: set[str] | None = None,
        filter_key_id: str = '_id',
        parent_top_k: int | None = None,
    ) -> None: ...
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    def _extract_parent_ids(self, child_chunks: list[Chunk]) -> tuple[list[str | None], set[str]]: ...
    async def _retrieve_parent_chunks_map(self, parent_ids: set[str]) -> dict[str, Chunk]: ...
    def _build_result_chunks(
        self,
        child_chunks: list[Chunk],
        parent_ids_in_order: list[str | None],
        parent_chunk_map: dict[str, Chunk],
    ) -> list[Chunk]: ...
    def _is_valid_parent_id(self, parent_id: Any) -> bool: ...
