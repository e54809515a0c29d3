"""Request records of the web-search service, one per operation."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field, StrictBool, StrictInt, StrictStr

__all__ = [
    "GetWebPageKeypointsRequest",
    "GetWebPageRequest",
    "GetWebPageSnippetsRequest",
    "GetWebSearchMapRequest",
    "GetWebSearchResultsRequest",
    "GetWebSearchUrlsRequest",
]


class _Request(BaseModel):
    model_config = ConfigDict(extra="forbid", frozen=True)


class GetWebSearchResultsRequest(_Request):
    """Search the web; ``result_type`` chooses what each result carries as content, ``site`` (one or several) restricts it."""

    query: StrictStr
    result_type: StrictStr = "snippets"
    size: StrictInt = Field(default=5, ge=1, le=100)
    site: StrictStr | list[StrictStr] | None = None
    engine: StrictStr | None = None


class GetWebSearchUrlsRequest(_Request):
    """List URLs that match a query."""

    query: StrictStr
    size: StrictInt = Field(default=5, ge=1, le=100)
    site: StrictStr | list[StrictStr] | None = None
    engine: StrictStr | None = None


class GetWebSearchMapRequest(_Request):
    """List the URLs of a site, optionally those that match a query."""

    base_url: StrictStr
    size: StrictInt = Field(default=20, ge=1, le=1000)
    include_subdomains: StrictBool = False
    query: StrictStr | None = None


class GetWebPageRequest(_Request):
    """Fetch one page (as text, or as HTML with ``return_html``)."""

    source: StrictStr
    return_html: StrictBool = False
    json_schema: dict[str, Any] | None = None


class GetWebPageSnippetsRequest(_Request):
    """Snippets of one page that answer a query."""

    query: StrictStr
    source: StrictStr
    size: StrictInt = Field(default=3, ge=1, le=100)
    snippet_style: StrictStr = "paragraph"
    json_schema: dict[str, Any] | None = None


class GetWebPageKeypointsRequest(_Request):
    """Key points of one page about a query."""

    query: StrictStr
    source: StrictStr
    size: StrictInt = Field(default=3, ge=1, le=100)
    json_schema: dict[str, Any] | None = None
