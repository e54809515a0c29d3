"""Client of the web-search service.

Two transports:

* an in-process backend registered for a base URL with :func:`register_backend`
  (any object with the client's coroutines, e.g. :class:`InMemoryWebSearchBackend`);
* HTTP(S) for any other ``http://`` or ``https://`` base URL: each operation is a
  JSON ``POST`` to ``<base_url>/<operation>`` carrying the request record, with
  the bearer token that :meth:`WebSearchClient.authenticate` obtained; the JSON
  answer is returned. Authentication posts ``{"token": ...}`` to
  ``<base_url>/authenticate`` and uses the returned ``access_token`` (or the
  token itself when the answer has none).

Any other base URL has no transport and its operations raise
:class:`NimbrelNotConfiguredError`.
"""

from __future__ import annotations

import asyncio
from collections.abc import Mapping
from typing import Any

from pydantic import BaseModel

from nimbrel_sdk.exceptions import NimbrelAPIError, NimbrelAuthenticationError, NimbrelNotConfiguredError
from nimbrel_sdk.models import (
    GetWebPageKeypointsRequest,
    GetWebPageRequest,
    GetWebPageSnippetsRequest,
    GetWebSearchMapRequest,
    GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest,
)

__all__ = ["WebSearchClient", "register_backend", "unregister_backend"]

_BACKENDS: dict[str, Any] = {}


def _normalise_url(base_url: str) -> str:
    return base_url.rstrip("/")


def register_backend(base_url: str, backend: Any) -> None:
    """Serve every client whose base URL is ``base_url`` from ``backend`` (in process)."""
    if not isinstance(base_url, str) or not base_url:
        raise ValueError("base_url must be a non-empty string.")
    _BACKENDS[_normalise_url(base_url)] = backend


def unregister_backend(base_url: str) -> None:
    _BACKENDS.pop(_normalise_url(base_url), None)


class WebSearchClient:
    """``WebSearchClient(base_url=...)``; authenticate once, then call the operations with request records."""

    def __init__(self, base_url: str, timeout: float = 30.0) -> None:
        # Only an empty address is refused here; one the transports cannot reach
        # fails when it is used (NimbrelNotConfiguredError).
        if not isinstance(base_url, str) or not base_url:
            raise ValueError("base_url must be a non-empty string.")
        self.base_url = base_url
        self.timeout = timeout
        self._access_token: str | None = None

    @property
    def is_authenticated(self) -> bool:
        return self._access_token is not None

    def _backend(self) -> Any:
        return _BACKENDS.get(_normalise_url(self.base_url))

    def _is_http(self) -> bool:
        return self.base_url.startswith(("http://", "https://"))

    async def authenticate(self, token: str) -> None:
        if not isinstance(token, str):
            raise TypeError(f"token must be a string, got {type(token).__name__}.")
        backend = self._backend()
        if backend is not None:
            await asyncio.sleep(0)  # in process, but answered later as over the network
            result = await backend.authenticate(token=token)
            self._access_token = result if isinstance(result, str) and result else token
            return
        if self._is_http():
            answer = await self._post("authenticate", {"token": token}, authorised=False)
            access = answer.get("access_token") if isinstance(answer, Mapping) else None
            self._access_token = access if isinstance(access, str) and access else token
            return
        raise NimbrelNotConfiguredError(f"No web-search service is configured at {self.base_url!r}.")

    async def _post(self, operation: str, body: dict[str, Any], authorised: bool = True) -> Any:
        import aiohttp

        headers = {"Content-Type": "application/json"}
        if authorised:
            headers["Authorization"] = f"Bearer {self._access_token}"
        url = f"{_normalise_url(self.base_url)}/{operation}"
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=self.timeout)) as session:
            # The authentication carries the token in its body, which a redirect would post again
            # wherever the service points: it is not followed (its status is a failure).
            async with session.post(url, json=body, headers=headers, allow_redirects=authorised) as response:
                if response.status in (401, 403):
                    raise NimbrelAuthenticationError(f"The service refused the credentials ({response.status}).")
                if response.status != 200:
                    # The answer to an authentication may quote the token it was sent: not repeated;
                    # any other answer may quote the bearer: masked.
                    text = self._masked(await response.text()) if authorised else "authentication failed"
                    raise NimbrelAPIError(f"The service answered {response.status}: {text}", status=response.status)
                return await response.json()

    def _masked(self, text: str) -> str:
        token = self._access_token
        return text.replace(token, "[token]") if token and token.strip() else text

    async def _call(self, operation: str, request: BaseModel, request_type: type[BaseModel]) -> Mapping[str, Any]:
        if not isinstance(request, request_type):
            raise TypeError(f"{operation} takes a {request_type.__name__}, got {type(request).__name__}.")
        if self._access_token is None:
            raise NimbrelAuthenticationError("Authenticate before calling the service.")
        backend = self._backend()
        if backend is not None:
            await asyncio.sleep(0)  # in process, but answered later as over the network
            result = await getattr(backend, operation)(request)
        elif self._is_http():
            result = await self._post(operation, request.model_dump(mode="json"))
        else:
            raise NimbrelNotConfiguredError(f"No web-search service is configured at {self.base_url!r}.")
        if not isinstance(result, Mapping):
            raise NimbrelAPIError(f"The service answered {operation} with a {type(result).__name__}, not a mapping.")
        return result

    async def search_web(self, request: GetWebSearchResultsRequest) -> Mapping[str, Any]:
        return await self._call("search_web", request, GetWebSearchResultsRequest)

    async def search_web_urls(self, request: GetWebSearchUrlsRequest) -> Mapping[str, Any]:
        return await self._call("search_web_urls", request, GetWebSearchUrlsRequest)

    async def search_web_map(self, request: GetWebSearchMapRequest) -> Mapping[str, Any]:
        return await self._call("search_web_map", request, GetWebSearchMapRequest)

    async def fetch_web_page(self, request: GetWebPageRequest) -> Mapping[str, Any]:
        return await self._call("fetch_web_page", request, GetWebPageRequest)

    async def get_web_page_snippets(self, request: GetWebPageSnippetsRequest) -> Mapping[str, Any]:
        return await self._call("get_web_page_snippets", request, GetWebPageSnippetsRequest)

    async def get_web_page_keypoints(self, request: GetWebPageKeypointsRequest) -> Mapping[str, Any]:
        return await self._call("get_web_page_keypoints", request, GetWebPageKeypointsRequest)
