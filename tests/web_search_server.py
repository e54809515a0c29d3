"""A real web-search service on 127.0.0.1, for the web-search client's HTTP transport.

It speaks what the client speaks: ``POST /authenticate`` with ``{"token": ...}``
answers ``{"access_token": ...}`` (or ``{}`` when it issues none, and the client
then sends the token itself as its bearer), and ``POST /<operation>`` with the
request record as JSON and the bearer answers the operation's JSON. The answers
come from an ``InMemoryWebSearchBackend``; a test can replace an operation's
(or the authentication's) answer (status, body, content type, delay), refuse or slow down
authentication, and read every request the service received. A reply may carry
extra headers (a redirect's Location).

    async with WebSearchServer(backend) as server:
        retriever = NimbrelWebRetriever(server.url, token)
"""

from __future__ import annotations

import asyncio
import contextlib
import json
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from aiohttp import web
from pydantic import ValidationError

from nimbrel_sdk import InMemoryWebSearchBackend, NimbrelAPIError, NimbrelAuthenticationError
from nimbrel_sdk.models import (
    GetWebPageKeypointsRequest,
    GetWebPageRequest,
    GetWebPageSnippetsRequest,
    GetWebSearchMapRequest,
    GetWebSearchResultsRequest,
    GetWebSearchUrlsRequest,
)

OPERATIONS = {
    "search_web": GetWebSearchResultsRequest,
    "search_web_urls": GetWebSearchUrlsRequest,
    "search_web_map": GetWebSearchMapRequest,
    "fetch_web_page": GetWebPageRequest,
    "get_web_page_snippets": GetWebPageSnippetsRequest,
    "get_web_page_keypoints": GetWebPageKeypointsRequest,
}


@dataclass
class Reply:
    """A canned answer. ``body`` may be a function of the request's headers (for
    ``authenticate``, with the request's body under "body")."""

    status: int = 200
    body: bytes | Callable[[dict[str, str]], bytes] = b"{}"
    content_type: str = "application/json"
    delay: float = 0.0
    headers: dict[str, str] | None = None


def json_reply(value: Any, status: int = 200, delay: float = 0.0) -> Reply:
    return Reply(status=status, body=json.dumps(value).encode(), delay=delay)


def text_reply(text: str, status: int = 200, content_type: str = "text/plain") -> Reply:
    return Reply(status=status, body=text.encode(), content_type=content_type)


@dataclass
class Seen:
    operation: str
    headers: dict[str, str]
    body: Any


class WebSearchServer:
    def __init__(
        self,
        backend: InMemoryWebSearchBackend,
        *,
        access_token: str | None = "session-1",
        auth_delay: float = 0.0,
        refuse_auth: bool = False,
    ) -> None:
        self.backend = backend
        self.access_token = access_token
        self.auth_delay = auth_delay
        self.refuse_auth = refuse_auth
        self.replies: dict[str, Reply] = {}
        self.auth_calls = 0
        self.requests: list[Seen] = []
        self._released = asyncio.Event()
        self._runner: web.AppRunner | None = None
        self.url = ""

    def searches(self, operation: str = "search_web") -> list[Any]:
        """The bodies of the requests made of ``operation``, in order."""
        return [seen.body for seen in self.requests if seen.operation == operation]

    async def _wait(self, delay: float) -> None:
        # A slow answer ends when the test leaves the server, at the latest.
        if delay:
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(self._released.wait(), delay)

    async def _authenticate(self, request: web.Request) -> web.Response:
        self.auth_calls += 1
        raw = await request.read()
        body = json.loads(raw)
        await self._wait(self.auth_delay)
        reply = self.replies.get("authenticate")
        if reply is not None:
            payload = reply.body({**request.headers, "body": raw.decode()}) if callable(reply.body) else reply.body
            return web.Response(
                status=reply.status, body=payload, content_type=reply.content_type, headers=reply.headers
            )
        if self.refuse_auth:
            return web.json_response({"error": "refused"}, status=401)
        try:
            await self.backend.authenticate(token=body.get("token"))
        except NimbrelAuthenticationError:
            return web.json_response({"error": "refused"}, status=401)
        return web.json_response({} if self.access_token is None else {"access_token": self.access_token})

    async def _operation(self, request: web.Request) -> web.Response:
        operation = request.match_info["operation"]
        raw = await request.read()
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw
        self.requests.append(Seen(operation, dict(request.headers), body))
        if operation not in OPERATIONS:
            return web.json_response({"error": "unknown operation"}, status=404)
        bearer = self.backend.token if self.access_token is None else self.access_token
        if bearer is not None and request.headers.get("Authorization") != f"Bearer {bearer}":
            return web.json_response({"error": "not authenticated"}, status=401)
        reply = self.replies.get(operation)
        if reply is not None:
            await self._wait(reply.delay)
            payload = reply.body(dict(request.headers)) if callable(reply.body) else reply.body
            return web.Response(
                status=reply.status, body=payload, content_type=reply.content_type, headers=reply.headers
            )
        try:
            record = OPERATIONS[operation].model_validate(body)
            answer = await getattr(self.backend, operation)(record)
        except ValidationError as error:
            return web.json_response({"error": str(error)}, status=422)
        except NimbrelAPIError as error:
            return web.json_response({"error": str(error)}, status=error.status or 500)
        return web.json_response(answer)

    async def __aenter__(self) -> WebSearchServer:
        app = web.Application()
        app.router.add_post("/authenticate", self._authenticate)
        app.router.add_post("/{operation}", self._operation)
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.1)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]  # type: ignore[union-attr]
        self.url = f"http://127.0.0.1:{port}"
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self._released.set()
        assert self._runner is not None
        await self._runner.cleanup()
