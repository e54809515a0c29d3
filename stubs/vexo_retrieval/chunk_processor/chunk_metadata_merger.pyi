# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Key-by-key merging of the metadata of a group of chunks."""

from typing import Any, Callable
from vexo_core.constants import DefaultChunkMetadata
from vexo_retrieval.chunk_processor.mergers import pick_first, pick_last
from vexo_retrieval.exceptions import RetrievalValueError


class ChunkMetadataMerger:
    """Merges metadata dictionaries key by key with a merger function per key."""
    merger_map: dict[str, Callable[[list[Any]], Any]]
    default_merger: Callable[[list[Any]], Any]
    retained_keys: set[str] | None
    def __init__(
        self,
        merger_func_map: dict[str, Callable[[list[Any]], Any]] | None = None,
        default_merger_func: Callable[[list[Any]], Any] | None = None,
        retained_keys: set[str] | None = None,
    ) -> None:
        """Merge metadata key by key, each key's values going to that key's merger function.

        Args:
            merger_func_map: The merger function of each metadata key it names, held as given: not copied,
                so later changes to it are seen by later merges. An empty dict counts as given. Defaults to
                None: the core library's previous-chunk id key takes pick_first and its next-chunk id key
                pick_last (the keys read from DefaultChunkMetadata at each construction).
            default_merger_func: The merger function of every key that `merger_func_map` does not name.
                Defaults to None: pick_first.
            retained_keys: The keys to merge, held as given; each must be in every dictionary, or merge
                raises RetrievalValueError naming the missing ones. It must support set difference (a set or
                a frozenset); an empty set merges nothing. Defaults to None: every key that all dictionaries
                hold, the others left out without an error.
        """
    def merge(self, metadatas: list[dict[str, Any]]) -> dict[str, Any]:
        """One dictionary from a list of metadata dictionaries, merged key by key.

        The order of the keys is not fixed. Raises RetrievalValueError when a retained key is missing from a dictionary; an error of a merger function reaches the caller unchanged.

        Args:
            metadatas: The metadata dictionaries of a group of chunks, in group order; read, never changed.

        Returns:
            A new dict: each key to merge mapped to what its merger function returned for the list of that
            key's values in group order, None included. An empty `metadatas` gives an empty dict without
            calling any merger.
        """
    def _get_retained_keys(self, metadatas: list[dict[str, Any]]) -> set[str]:
        """The keys to merge: the retained keys, or every key that all dictionaries hold.

        Args:
            metadatas: The metadata dictionaries of a group of chunks, in group order; read, never changed.
        """
