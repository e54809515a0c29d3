"""Client package of the Nimbrel web-search service."""

from nimbrel_sdk.exceptions import (
    NimbrelAPIError,
    NimbrelAuthenticationError,
    NimbrelError,
    NimbrelNotConfiguredError,
)
from nimbrel_sdk.in_memory import InMemoryWebSearchBackend, WebPage
from nimbrel_sdk.models import (
    GetWebPageKeypointsRequest,
    GetWebPageRequest,
    GetWebPageSnippetsRequest,
    GetWebSearchMapRequest,
    GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest,
)
from nimbrel_sdk.web_client import WebSearchClient, register_backend, unregister_backend

__all__ = [
    "GetWebPageKeypointsRequest",
    "GetWebPageRequest",
    "GetWebPageSnippetsRequest",
    "GetWebSearchMapRequest",
    "GetWebSearchResultsRequest",
    "GetWebSearchUrlsRequest",
    "InMemoryWebSearchBackend",
    "NimbrelAPIError",
    "NimbrelAuthenticationError",
    "NimbrelError",
    "NimbrelNotConfiguredError",
    "WebPage",
    "WebSearchClient",
    "register_backend",
    "unregister_backend",
]
