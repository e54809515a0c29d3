# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Key-by-key merging of the metadata of a group of chunks."""

from typing import Any, Callable
from vexo_core.constants import DefaultChunkMetadata
from vexo_retrieval.chunk_processor.mergers import pick_first, pick_last
from vexo_retrieval.exceptions import RetrievalValueError


class ChunkMetadataMerger:
    """Merges metadata dictionaries key by key with a merger function per key."""
    def __init__(
        self,
        merger_func_map: dict[str, Callable[[list[Any]], Any]] | None = None,
        default_merger_func: Callable[[list[Any]], Any] | None = None,
        retained_keys: set[str] | None = None,
    ) -> None: ...
    def merge(self, metadatas: list[dict[str, Any]]) -> dict[str, Any]:
        """One dictionary from a list of metadata dictionaries, merged key by key."""
    def _get_retained_keys(self, metadatas: list[dict[str, Any]]) -> set[str]:
        """The keys to merge: the retained keys, or every key that all dictionaries hold."""
