# Generated from the built extension by scripts/stubgen.py; do not edit.
"""Web search retrieval and page tools over the Nimbrel web-search service."""

import asyncio
import os
from nimbrel_sdk.models import (
    GetWebPageKeypointsRequest,
    GetWebPageRequest,
    GetWebPageSnippetsRequest,
    GetWebSearchMapRequest,
    GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest,
)
from nimbrel_sdk.web_client import WebSearchClient
from typing import Any, overload
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
from vexo_retrieval.constants import (
    NIMBREL_DEFAULT_KEYPOINT_COUNT,
    NIMBREL_DEFAULT_MAP_SIZE,
    NIMBREL_DEFAULT_SNIPPET_COUNT,
    NIMBREL_DEFAULT_TOP_K,
    NimbrelResultType,
    NimbrelSnippetStyle,
)
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.retriever.retriever import BaseRetriever


class NimbrelWebRetriever(BaseRetriever[list[Chunk]]):
    """Answers queries with the Nimbrel web-search service's results as chunks, and offers its page tools. Authenticates once, on the first call that reaches the service (or in create)."""
    def __init__(self, base_url: str | None = None, token: str | None = None) -> None:
        """Takes the service address and token, else NIMBREL_BASE_URL and NIMBREL_TOKEN. Makes no call."""
    @classmethod
    async def create(cls, base_url: str | None = None, token: str | None = None) -> NimbrelWebRetriever:
        """A new instance, already authenticated."""
    async def _ensure_authenticated(self) -> None:
        """Authenticate once per instance; concurrent first calls make one attempt."""
    @overload
    async def retrieve(
        self,
        query: str,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int = 5,
        result_type: NimbrelResultType = 'snippets',
        site: str | list[str] | None = None,
        engine: str | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Search the web for one query, or for each query of a list concurrently."""
    @overload
    async def retrieve(
        self,
        query: list[str],
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int = 5,
        result_type: NimbrelResultType = 'snippets',
        site: str | list[str] | None = None,
        engine: str | None = None,
        **kwargs: Any,
    ) -> list[list[Chunk]]:
        """Search the web for one query, or for each query of a list concurrently."""
    @overload
    async def retrieve(
        self,
        query: None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int = 5,
        result_type: NimbrelResultType = 'snippets',
        site: str | list[str] | None = None,
        engine: str | None = None,
        **kwargs: Any,
    ) -> list[Chunk]:
        """Search the web for one query, or for each query of a list concurrently."""
    async def _retrieve_single(
        self,
        query: str | None = None,
        query_filter: FilterClause | QueryFilter | None = None,
        top_k: int = 5,
        result_type: NimbrelResultType = 'snippets',
        site: str | list[str] | None = None,
        engine: str | None = None,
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
        top_k: int = 5,
        site: str | list[str] | None = None,
        engine: str | None = None,
    ) -> list[str]:
        """URLs that match a query."""
    async def map_website(
        self,
        base_url: str,
        top_k: int = 20,
        include_subdomains: bool = False,
        query: str | None = None,
    ) -> list[str]:
        """The URLs of a site (base_url is the site, not the service)."""
    async def fetch_page(
        self,
        source: str,
        return_html: bool = False,
        json_schema: dict[str, Any] | None = None,
    ) -> dict[str, Any]:
        """One page, as the service returns it."""
    async def get_page_snippets(
        self,
        query: str,
        source: str,
        top_k: int = 3,
        snippet_style: NimbrelSnippetStyle = 'paragraph',
        json_schema: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """Snippets of one page that answer a query, as chunks."""
    async def get_page_keypoints(
        self,
        query: str,
        source: str,
        top_k: int = 3,
        json_schema: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """Key points of one page about a query, as chunks."""
