"""An in-process web-search service over a fixed set of pages, for local runs and tests.

Register it for a base URL and every :class:`WebSearchClient` of that URL uses it::

    backend = InMemoryWebSearchBackend(pages=[WebPage(url=..., title=..., content=...)], token="secret")
    register_backend("memory://web", backend)

Relevance is the share of the query's distinct words that occur in the text
(0 to 1); results come best first, ties in page order. Paragraphs are separated
by blank lines; sentences end with ``.``, ``!`` or ``?``.
"""

from __future__ import annotations

import html
import re
from typing import Any
from urllib.parse import urlsplit

from pydantic import BaseModel

from nimbrel_sdk.exceptions import NimbrelAPIError, NimbrelAuthenticationError
from nimbrel_sdk.models import (
    GetWebPageKeypointsRequest,
    GetWebPageRequest,
    GetWebPageSnippetsRequest,
    GetWebSearchMapRequest,
    GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest,
)

__all__ = ["InMemoryWebSearchBackend", "WebPage"]

_WORD = re.compile(r"\w+")
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+")


def _words(text: str) -> set[str]:
    return set(_WORD.findall(text.casefold()))


def _relevance(query: str, text: str) -> float:
    wanted = _words(query)
    if not wanted:
        return 0.0
    return len(wanted & _words(text)) / len(wanted)


def _sentences(text: str) -> list[str]:
    return [part.strip() for part in _SENTENCE_END.split(text) if part.strip()]


def _paragraphs(text: str) -> list[str]:
    return [part.strip() for part in re.split(r"\n\s*\n", text) if part.strip()]


def _host(url: str) -> str:
    """The address's host, lower case; "" for one without a host or not parseable (it names no site)."""
    try:
        return urlsplit(url).hostname or ""
    except ValueError:
        return ""


def _same_site(url: str, site: str) -> bool:
    host = _host(url).removeprefix("www.")
    wanted = (_host(site) if "://" in site else site).lower().removeprefix("www.")
    return host == wanted or host.endswith("." + wanted)


class WebPage(BaseModel):
    url: str
    title: str = ""
    content: str = ""
    published_date: str | None = None
    author: str | None = None


class InMemoryWebSearchBackend:
    """A fake service: answers the client's operations from ``pages``.

    ``token`` (when set) is the only token accepted. Every request is kept in
    ``requests`` as ``(operation, request)``; ``auth_calls`` counts authentications.
    ``fail_with`` makes every operation (not authentication) raise that error.
    """

    def __init__(self, pages: list[WebPage] | None = None, token: str | None = None) -> None:
        self.pages: list[WebPage] = list(pages or [])
        self.token = token
        self.requests: list[tuple[str, BaseModel]] = []
        self.auth_calls = 0
        self.fail_with: BaseException | None = None

    def add_page(self, url: str, title: str = "", content: str = "", **extra: Any) -> WebPage:
        page = WebPage(url=url, title=title, content=content, **extra)
        self.pages.append(page)
        return page

    async def authenticate(self, token: str) -> str:
        self.auth_calls += 1
        if self.token is not None and token != self.token:
            raise NimbrelAuthenticationError("The token was refused.")
        return f"session-{self.auth_calls}"

    def _record(self, operation: str, request: BaseModel) -> None:
        self.requests.append((operation, request))
        if self.fail_with is not None:
            raise self.fail_with

    def _ranked(self, query: str, site: str | list[str] | None) -> list[tuple[WebPage, float]]:
        sites = [site] if isinstance(site, str) else list(site or [])
        ranked = []
        for page in self.pages:
            if sites and not any(_same_site(page.url, one) for one in sites):
                continue
            score = _relevance(query, f"{page.title}\n{page.content}")
            if score > 0:
                ranked.append((page, score))
        ranked.sort(key=lambda entry: entry[1], reverse=True)
        return ranked

    def _page(self, source: str) -> WebPage:
        for page in self.pages:
            if page.url == source:
                return page
        raise NimbrelAPIError(f"No page at {source!r}.", status=404)

    @staticmethod
    def _best(query: str, parts: list[str], size: int) -> list[dict[str, Any]]:
        scored = [(part, _relevance(query, part)) for part in parts]
        scored = [entry for entry in scored if entry[1] > 0]
        scored.sort(key=lambda entry: entry[1], reverse=True)
        return [{"content": part, "score": score} for part, score in scored[:size]]

    async def search_web(self, request: GetWebSearchResultsRequest) -> dict[str, Any]:
        self._record("search_web", request)
        results = []
        for position, (page, score) in enumerate(self._ranked(request.query, request.site)[: request.size]):
            sentences = _sentences(page.content)
            match request.result_type:
                case "description":
                    content = sentences[0] if sentences else ""
                case "summary":
                    content = " ".join(sentences[:2])
                case "keypoints":
                    content = "\n".join(item["content"] for item in self._best(request.query, sentences, 3))
                case _:
                    content = "\n".join(item["content"] for item in self._best(request.query, _paragraphs(page.content), 3))
            item: dict[str, Any] = {
                "id": f"result-{position}",
                "url": page.url,
                "title": page.title,
                "content": content,
                "score": score,
                "metadata": {"source": page.url, "title": page.title, "source_type": "web"},
            }
            if page.published_date is not None:
                item["published_date"] = page.published_date
            if page.author is not None:
                item["author"] = page.author
            results.append(item)
        return {"data": results}

    async def search_web_urls(self, request: GetWebSearchUrlsRequest) -> dict[str, Any]:
        self._record("search_web_urls", request)
        return {"urls": [page.url for page, _ in self._ranked(request.query, request.site)[: request.size]]}

    async def search_web_map(self, request: GetWebSearchMapRequest) -> dict[str, Any]:
        self._record("search_web_map", request)
        host = _host(request.base_url if "://" in request.base_url else f"https://{request.base_url}").removeprefix("www.")
        urls = []
        for page in self.pages:
            page_host = _host(page.url).removeprefix("www.")
            same_site = page_host == host or (request.include_subdomains and page_host.endswith("." + host))
            if not same_site:
                continue
            if request.query and _relevance(request.query, f"{page.title}\n{page.content}") == 0:
                continue
            urls.append(page.url)
        return {"urls": urls[: request.size]}

    async def fetch_web_page(self, request: GetWebPageRequest) -> dict[str, Any]:
        self._record("fetch_web_page", request)
        page = self._page(request.source)
        answer: dict[str, Any] = {"url": page.url, "title": page.title}
        if request.return_html:
            # The page is text: escaped, so markup in it stays text.
            body = "".join(f"<p>{html.escape(paragraph)}</p>" for paragraph in _paragraphs(page.content))
            answer["html"] = f"<html><head><title>{html.escape(page.title)}</title></head><body>{body}</body></html>"
        else:
            answer["content"] = page.content
        return answer

    async def get_web_page_snippets(self, request: GetWebPageSnippetsRequest) -> dict[str, Any]:
        self._record("get_web_page_snippets", request)
        page = self._page(request.source)
        parts = _sentences(page.content) if request.snippet_style == "sentence" else _paragraphs(page.content)
        return {"snippets": self._best(request.query, parts, request.size)}

    async def get_web_page_keypoints(self, request: GetWebPageKeypointsRequest) -> dict[str, Any]:
        self._record("get_web_page_keypoints", request)
        page = self._page(request.source)
        return {"keypoints": self._best(request.query, _sentences(page.content), request.size)}
