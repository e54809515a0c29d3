# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Constants shared by the retrieval components."""

from typing import Any, Literal, TypeAlias

DEFAULT_RETRIEVAL_PARAMS: dict[Any, Any]
DUPES_METADATA: str
MERGED_IDS_METADATA: str
PARAM_QUERY: str
PARAM_QUERY_FILTER: str
PARAM_TOP_K: str
PARAM_THRESHOLD: str
PARAM_FILTERS: str
PARAM_OPTIONS: str
NimbrelResultType: TypeAlias = Literal['description', 'keypoints', 'snippets', 'summary']
NimbrelSnippetStyle: TypeAlias = Literal['paragraph', 'sentence']
NIMBREL_DEFAULT_TOP_K: int
NIMBREL_DEFAULT_SNIPPET_COUNT: int
NIMBREL_DEFAULT_KEYPOINT_COUNT: int
NIMBREL_DEFAULT_MAP_SIZE: int
