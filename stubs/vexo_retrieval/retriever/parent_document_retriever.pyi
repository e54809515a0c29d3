# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Retrieval of parent chunks through their children's vector matches."""

from typing import Any
from vexo_core.schema import Chunk
from vexo_datastore.core.filters import in_
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter, QueryOptions
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever.vector_retriever_v2 import VectorRetriever

DEFAULT_PARENT_METADATA_FIELD: str
DEFAULT_BLANK_ID_STR_SET: set[str]
DEFAULT_FILTER_KEY_ID: str


class ParentDocumentRetriever(VectorRetriever):
    """Finds child chunks by vector search and returns the parent chunks they name.

    `retrieve` is VectorRetriever's, with this class's meaning: it returns parents, not the store's chunks. `top_k` limits the child search only (parent_top_k cuts the final list), `threshold` is compared with the children's scores, never the parents', and the extra keywords reach the child search only. Each found parent takes the place of its first child; a child without a valid parent id, or whose parent the parent store lacks, stays as it is; when no child names a valid parent the children come back, uncut.
    """
    parent_data_store: BaseDataStore
    parent_metadata_field: str
    blank_id_str_set: set[str]
    filter_key_id: str
    parent_top_k: int | None
    def __init__(
        self,
        child_data_store: BaseDataStore,
        parent_data_store: BaseDataStore,
        parent_metadata_field: str = 'parent_chunk',
        blank_id_str_set: set[str] | None = None,
        filter_key_id: str = '_id',
        parent_top_k: int | None = None,
    ) -> None:
        """Search children in one store and return their parents from another.

        Args:
            child_data_store: The store of the child chunks, searched by vector and held as `data_store`.
                Anything but a BaseDataStore raises RetrievalTypeError; a store without the vector
                capability registered raises RetrievalValueError.
            parent_data_store: The store of the parent chunks, from which they are fetched by id through its
                full-text capability; it may be the child store itself. A query's parents come in one fetch
                that asks for one record more than there are ids; an answer that fills that room may hide
                records (of two records with one id the later is used), so it is fetched again with twice
                the room, up to 16 times the first: a store whose answer is still full there ends the fetch
                with a warning that says how many ids are missing. Anything but a BaseDataStore raises
                RetrievalTypeError; a store without the fulltext capability registered raises
                RetrievalValueError. Both stores are checked before anything is stored.
            parent_metadata_field: The key of a child's metadata that holds its parent's id. Defaults to
                "parent_chunk"; not checked.
            blank_id_str_set: Strings that stand for no parent, matched exactly (no trimming), held as
                given; an empty collection makes every string a parent id. Defaults to None: the module's
                DEFAULT_BLANK_ID_STR_SET ("", " " and "-"), that very set, shared.
            filter_key_id: The parent store's field on which parents are requested by id; a parent is
                matched to its children by its chunk id. Defaults to "_id"; not checked.
            parent_top_k: The most chunks of a query's final list, cut as a slice cuts (0 gives an empty
                list, a negative n drops the last n); not applied when no child names a valid parent.
                `top_k` limits the child search only. Defaults to None: no cut.
        """
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int | None = None,
        threshold: float | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Search the children for one query, threshold them, and put each found parent in the place of its first child; a chunk found both as a hit and as a parent comes once, at its first place.

        Args:
            query: One query, handed to the child search as `query`.
            query_filter: The data store's metadata filter, handed to the child search as `filters`.
                Defaults to None: no filter.
            top_k: The most child chunks the child search returns, handed to the child store as
                QueryOptions(limit=top_k); the result is cut by parent_top_k alone. Defaults to None: the
                child store's default limit.
            threshold: The lowest child score kept, inclusive; a child without a score is dropped, and
                parents are never compared. Defaults to None: every child found.
            **kwargs: Handed unchanged to the child search call, not to the parent fetch.
        """
    def _extract_parent_ids(self, child_chunks: list[Chunk]) -> tuple[list[str | None], set[str]]: ...
    async def _retrieve_parent_chunks_map(self, parent_ids: set[str]) -> dict[str, Chunk]: ...
    def _build_result_chunks(
        self,
        child_chunks: list[Chunk],
        parent_ids_in_order: list[str | None],
        parent_chunk_map: dict[str, Chunk],
    ) -> list[Chunk]: ...
    def _is_valid_parent_id(self, parent_id: Any) -> bool: ...
