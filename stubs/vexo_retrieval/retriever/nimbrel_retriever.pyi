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
from typing import Any, Self, overload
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
    base_url: str
    client: WebSearchClient
    def __init__(self, base_url: str | None = None, token: str | None = None) -> None:
        """Takes the service address and token, else NIMBREL_BASE_URL and NIMBREL_TOKEN. Makes no call.

        Args:
            base_url: The web-search service's address. Defaults to None; None or an empty string falls back
                to the NIMBREL_BASE_URL environment variable, and an address still missing or empty raises
                RetrievalValueError (one of blanks only is not refused).
            token: The service's access token, kept private and masked wherever a logged error quotes it.
                Defaults to None; None or an empty string falls back to the NIMBREL_TOKEN environment
                variable, and a token still missing or empty raises RetrievalValueError (one of blanks only
                is not refused).
        """
    @classmethod
    async def create(cls, base_url: str | None = None, token: str | None = None) -> Self:
        """A new instance, already authenticated; a failed authentication reaches the caller.

        Args:
            base_url: The web-search service's address. Defaults to None; None or an empty string falls back
                to the NIMBREL_BASE_URL environment variable, and an address still missing or empty raises
                RetrievalValueError (one of blanks only is not refused).
            token: The service's access token, kept private and masked wherever a logged error quotes it.
                Defaults to None; None or an empty string falls back to the NIMBREL_TOKEN environment
                variable, and a token still missing or empty raises RetrievalValueError (one of blanks only
                is not refused).

        Returns:
            An instance of the class it is called on.
        """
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
        """Search the web for one query, or for each query of a list concurrently.

        Args:
            query: One query; an empty one or None gives an empty list with a warning and reaches no
                service. A list of queries is searched concurrently, one result list per query, in order.
                Defaults to None.
            query_filter: Accepted for the common retriever signature; ignored. Defaults to None.
            top_k: Sent as the request's size; the service's list comes back whole, never cut. Defaults to
                NIMBREL_DEFAULT_TOP_K (5).
            result_type: The kind of result the service is to produce, sent unchanged. Defaults to
                "snippets".
            site: The sites or domains the results are to come from, sent unchanged. Defaults to None.
            engine: The search engine the service is to use, sent unchanged. Defaults to None: the service's
                choice.
            **kwargs: Accepted and ignored, a `threshold` included.

        Returns:
            The service's results as chunks, in its order; for a list of queries, one such list per query. A
            failed search is logged and gives an empty list; a failed authentication reaches the caller.
        """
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
        """Search the web for one query, or for each query of a list concurrently.

        Args:
            query: One query; an empty one or None gives an empty list with a warning and reaches no
                service. A list of queries is searched concurrently, one result list per query, in order.
                Defaults to None.
            query_filter: Accepted for the common retriever signature; ignored. Defaults to None.
            top_k: Sent as the request's size; the service's list comes back whole, never cut. Defaults to
                NIMBREL_DEFAULT_TOP_K (5).
            result_type: The kind of result the service is to produce, sent unchanged. Defaults to
                "snippets".
            site: The sites or domains the results are to come from, sent unchanged. Defaults to None.
            engine: The search engine the service is to use, sent unchanged. Defaults to None: the service's
                choice.
            **kwargs: Accepted and ignored, a `threshold` included.

        Returns:
            The service's results as chunks, in its order; for a list of queries, one such list per query. A
            failed search is logged and gives an empty list; a failed authentication reaches the caller.
        """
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
        """Search the web for one query, or for each query of a list concurrently.

        Args:
            query: One query; an empty one or None gives an empty list with a warning and reaches no
                service. A list of queries is searched concurrently, one result list per query, in order.
                Defaults to None.
            query_filter: Accepted for the common retriever signature; ignored. Defaults to None.
            top_k: Sent as the request's size; the service's list comes back whole, never cut. Defaults to
                NIMBREL_DEFAULT_TOP_K (5).
            result_type: The kind of result the service is to produce, sent unchanged. Defaults to
                "snippets".
            site: The sites or domains the results are to come from, sent unchanged. Defaults to None.
            engine: The search engine the service is to use, sent unchanged. Defaults to None: the service's
                choice.
            **kwargs: Accepted and ignored, a `threshold` included.

        Returns:
            The service's results as chunks, in its order; for a list of queries, one such list per query. A
            failed search is logged and gives an empty list; a failed authentication reaches the caller.
        """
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
        """Search for one query; a failed search is logged and gives an empty list.

        Args:
            query: One query; an empty one or None gives an empty list with a warning and reaches no
                service.
            query_filter: Accepted for the common retriever signature; ignored. Defaults to None.
            top_k: Sent as the request's size; the service's list comes back whole, never cut. Defaults to
                NIMBREL_DEFAULT_TOP_K (5).
            result_type: The kind of result the service is to produce, sent unchanged. Defaults to
                "snippets".
            site: The sites or domains the results are to come from, sent unchanged. Defaults to None.
            engine: The search engine the service is to use, sent unchanged. Defaults to None: the service's
                choice.
            **kwargs: Accepted and ignored, a `threshold` included.

        Returns:
            The service's results as chunks, in its order; for a list of queries, one such list per query. A
            failed search is logged and gives an empty list; a failed authentication reaches the caller.
        """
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
        """URLs that match a query.

        Args:
            query: The text searched for, sent as it is (an empty one too).
            top_k: Sent as the request's size; nothing is cut. Defaults to NIMBREL_DEFAULT_TOP_K (5).
            site: The sites or domains the results are to come from, sent unchanged. Defaults to None.
            engine: The search engine the service is to use, sent unchanged. Defaults to None: the service's
                choice.

        Returns:
            The value under the response's "urls", as the service gives it; an empty list when the key is
            absent or the call fails (logged); a failed authentication reaches the caller.
        """
    async def map_website(
        self,
        base_url: str,
        top_k: int = 20,
        include_subdomains: bool = False,
        query: str | None = None,
    ) -> list[str]:
        """The URLs of a site.

        Args:
            base_url: The site to map, not the service's address.
            top_k: Sent as the request's size; nothing is cut. Defaults to NIMBREL_DEFAULT_MAP_SIZE (20).
            include_subdomains: Whether the site's subdomains are mapped too, sent unchanged. Defaults to
                False.
            query: A query sent with the request, unchanged. Defaults to None.

        Returns:
            The value under the response's "urls", as the service gives it; an empty list when the key is
            absent or the call fails (logged); a failed authentication reaches the caller.
        """
    async def fetch_page(
        self,
        source: str,
        return_html: bool = False,
        json_schema: dict[str, Any] | None = None,
    ) -> dict[str, Any]:
        """One page, as the service returns it.

        Args:
            source: The page's URL, sent unchanged.
            return_html: Whether the service is to return the page's HTML, sent unchanged. Defaults to
                False.
            json_schema: A JSON Schema sent with the request, unchanged. Defaults to None.

        Returns:
            The service's response itself, neither copied nor read; an empty dict when the call fails
            (logged); a failed authentication reaches the caller.
        """
    async def get_page_snippets(
        self,
        query: str,
        source: str,
        top_k: int = 3,
        snippet_style: NimbrelSnippetStyle = 'paragraph',
        json_schema: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """Snippets of one page that answer a query, as chunks.

        Args:
            query: What the snippets are to answer, sent as it is (an empty one too).
            source: The page's URL, sent unchanged.
            top_k: Sent as the request's size; nothing is cut. Defaults to NIMBREL_DEFAULT_SNIPPET_COUNT
                (3).
            snippet_style: The snippets' style, sent unchanged and kept in each chunk's metadata. Defaults
                to "paragraph".
            json_schema: A JSON Schema sent with the request, unchanged. Defaults to None.

        Returns:
            One chunk per snippet, in the service's order, with the id "snippet_<position>_<hash of source>"
            and the metadata source, query, rank (from 1) and snippet_style; an empty list when the call
            fails (logged), also part way; a failed authentication reaches the caller.
        """
    async def get_page_keypoints(
        self,
        query: str,
        source: str,
        top_k: int = 3,
        json_schema: dict[str, Any] | None = None,
    ) -> list[Chunk]:
        """Key points of one page about a query, as chunks.

        Args:
            query: What the key points are to be about, sent as it is (an empty one too).
            source: The page's URL, sent unchanged.
            top_k: Sent as the request's size; nothing is cut. Defaults to NIMBREL_DEFAULT_KEYPOINT_COUNT
                (3).
            json_schema: A JSON Schema sent with the request, unchanged. Defaults to None.

        Returns:
            One chunk per key point, in the service's order, with the id "keypoint_<position>_<hash of
            source>" and the metadata source, query, rank (from 1) and type "keypoint"; an empty list when
            the call fails (logged), also part way; a failed authentication reaches the caller.
        """
