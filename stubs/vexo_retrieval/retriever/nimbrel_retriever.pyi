# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Web search retrieval and page tools over the Nimbrel web-search service."""

import asyncio
import os
from nimbrel_sdk.models import (
    GetWebPageKeypointsRequest as GetWebPageKeypointsRequest,
    GetWebPageRequest as GetWebPageRequest,
    GetWebPageSnippetsRequest as GetWebPageSnippetsRequest,
    GetWebSearchMapRequest as GetWebSearchMapRequest,
    GetWebSearchResultsRequest as GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest as GetWebSearchUrlsRequest,
)
from nimbrel_sdk.web_client import WebSearchClient as WebSearchClient
from typing import Any as Any, overload as overload
from vexo_core.schema import Chunk as Chunk
from vexo_datastore.core.filters.schema import FilterClause as FilterClause, QueryFilter as QueryFilter
from vexo_retrieval.constants import (
    NIMBREL_DEFAULT_KEYPOINT_COUNT as NIMBREL_DEFAULT_KEYPOINT_COUNT,
    NIMBREL_DEFAULT_MAP_SIZE as NIMBREL_DEFAULT_MAP_SIZE,
    NIMBREL_DEFAULT_SNIPPET_COUNT as NIMBREL_DEFAULT_SNIPPET_COUNT,
    NIMBREL_DEFAULT_TOP_K as NIMBREL_DEFAULT_TOP_K,
    NimbrelResultType as NimbrelResultType,
    NimbrelSnippetStyle as NimbrelSnippetStyle,
)
from vexo_retrieval.exceptions import RetrievalValueError as RetrievalValueError
from vexo_retrieval.retriever.retriever import BaseRetriever as BaseRetriever


class NimbrelWebRetriever(BaseRetriever[list[Chunk]]):
    """Answers queries with the Nimbrel web-search service's results as chunks, and offers its page tools. Authenticates once, on the first call that reaches the service (or in create)."""
    def __init__(self, base_url: str | None = ..., token: str | None = ...) -> None:
        """Takes the service address and token, else NIMBREL_BASE_URL and NIMBREL_TOKEN. Makes no call."""
    @classmethod
    async def create(cls, base_url: str | None = ..., token: str | None = ...) -> NimbrelWebRetriever:
        """A new instance, already authenticated."""
    async def _ensure_authenticated(self) -> None:
        """Authenticate once per instance; concurrent first calls make one attempt."""
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int = ...,
        result_type: NimbrelResultType = ...,
        site: str | list[str] | None = ...,
        engine: str | None = ...,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int = ...,
        result_type: NimbrelResultType = ...,
        site: str | list[str] | None = ...,
        engine: str | None = ...,
        **kwargs: Any,
    ) -> list[list[Chunk]]: ...
    @overload
    async def retrieve(
        self,
        query: None = ...,
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int = ...,
        result_type: NimbrelResultType = ...,
        site: str | list[str] | None = ...,
        engine: str | None = ...,
        **kwargs: Any,
    ) -> list[Chunk]: ...
    async def _retrieve_single(
        self,
        query: str | None = ...,
        query_filter: FilterClause | QueryFilter | None = ...,
        top_k: int = ...,
        result_type: NimbrelResultType = ...,
        site: str | list[str] | None = ...,
        engine: str | None = ...,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Search for one query; a failed search is logged and gives an empty list."""
    def _convert_to_chunks(self, result: dict[str, Any] | None, query: str) -> list[Chunk]:
        """One chunk per result item of a search response, in the service's order."""
    def _create_chunk_from_item(self, item: dict[str, Any], idx: int, query: str) -> Chunk:
        """The chunk of the result item at position idx."""
    def _build_chunk_metadata(
        self,
        item: dict[str, Any],
        item_metadata: dict[str, Any],
        query: str,
        idx: int,
        source: str,
    ) -> dict[str, Any]:
        """The metadata of a result item's chunk."""
    async def search_urls(
        self,
        query: str,
        top_k: int = ...,
        site: str | list[str] | None = ...,
        engine: str | None = ...,
    ) -> list[str]:
        """URLs that match a query."""
    async def map_website(
        self,
        base_url: str,
        top_k: int = ...,
        include_subdomains: bool = ...,
        query: str | None = ...,
    ) -> list[str]:
        """The URLs of a site (base_url is the site, not the service)."""
    async def fetch_page(
        self,
        source: str,
        return_html: bool = ...,
        json_schema: dict[str, Any] | None = ...,
    ) -> dict[str, Any]:
        """One page, as the service returns it."""
    async def get_page_snippets(
        self,
        query: str,
        source: str,
        top_k: int = ...,
        snippet_style: NimbrelSnippetStyle = ...,
        json_schema: dict[str, Any] | None = ...,
    ) -> list[Chunk]:
        """Snippets of one page that answer a query, as chunks."""
    async def get_page_keypoints(
        self,
        query: str,
        source: str,
        top_k: int = ...,
        json_schema: dict[str, Any] | None = ...,
    ) -> list[Chunk]:
        """Key points of one page about a query, as chunks."""
