"""A real HTTP server on 127.0.0.1 for the rerank clients, answering from a script.

Each POST takes the next reply of the script (the last one repeats once the
script is used up). A reply sets the status, the body (JSON or raw bytes), the
content type, extra headers (a redirect's Location) and a delay before answering. The server records every request
(path, headers, body) and counts the connections it accepted, so a test can
tell how many attempts were made and whether a session was reused.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import threading
from dataclasses import dataclass
from typing import Any

from aiohttp import web


@dataclass
class Reply:
    status: int = 200
    body: bytes = b"[]"
    content_type: str = "application/json"
    delay: float = 0.0
    headers: dict[str, str] | None = None


def json_reply(value: Any, status: int = 200, delay: float = 0.0) -> Reply:
    return Reply(status=status, body=json.dumps(value).encode(), delay=delay)


def text_reply(text: str | bytes, status: int = 200, content_type: str = "text/plain", delay: float = 0.0) -> Reply:
    body = text.encode() if isinstance(text, str) else text
    return Reply(status=status, body=body, content_type=content_type, delay=delay)


def jina_results(*indices: int, status: int = 200, delay: float = 0.0) -> Reply:
    """A rerank-service answer listing ``indices`` in that order."""
    results = [{"index": i, "relevance_score": 1.0 - n / 100} for n, i in enumerate(indices)]
    return json_reply({"model": "m", "results": results, "usage": {"total_tokens": 1}}, status=status, delay=delay)


def tei_results(*indices: int, delay: float = 0.0) -> Reply:
    return json_reply([{"index": i, "score": 1.0 - n / 100} for n, i in enumerate(indices)], delay=delay)


@dataclass
class Seen:
    path: str
    headers: dict[str, str]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


class RerankServer:
    """``async with RerankServer(reply, ...) as server:`` then ``server.url("/rerank")``."""

    def __init__(self, *replies: Reply) -> None:
        self.replies = list(replies) or [Reply()]
        self.requests: list[Seen] = []
        self._transports: list[Any] = []
        self._released = asyncio.Event()
        self._runner: web.AppRunner | None = None
        self.port = 0

    @property
    def connections(self) -> int:
        return len(self._transports)

    def url(self, path: str = "/rerank") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    async def _handle(self, request: web.Request) -> web.Response:
        transport = request.transport
        if not any(t is transport for t in self._transports):
            self._transports.append(transport)
        self.requests.append(Seen(request.path, dict(request.headers), await request.read()))
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        if reply.delay:
            # A hanging answer ends when the test leaves the server, at the latest.
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(self._released.wait(), reply.delay)
        return web.Response(
            status=reply.status, body=reply.body, content_type=reply.content_type, headers=reply.headers
        )

    async def __aenter__(self) -> RerankServer:
        app = web.Application(client_max_size=1 << 20)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None, shutdown_timeout=0.1)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]  # type: ignore[union-attr]
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self._released.set()
        assert self._runner is not None
        await self._runner.cleanup()


class ThreadedServer:
    """The same server on a loop of its own thread, for clients that block the caller's loop."""

    def __init__(self, *replies: Reply) -> None:
        self.server: RerankServer | None = None
        self._replies = replies
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    def __enter__(self) -> RerankServer:
        self._thread.start()

        async def start() -> RerankServer:
            self.server = RerankServer(*self._replies)
            return await self.server.__aenter__()

        return asyncio.run_coroutine_threadsafe(start(), self._loop).result(10)

    def __exit__(self, *exc: Any) -> None:
        assert self.server is not None
        asyncio.run_coroutine_threadsafe(self.server.__aexit__(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()


def rerank_once(replies, chunks, query, make):
    """Serve ``replies``, build a reranker with ``make(server)``, await one ``rerank`` and close it.

    Returns (the result, or the error it raised, and the server).
    """

    async def go():
        async with RerankServer(*replies) as server:
            reranker = make(server)
            try:
                try:
                    out = await reranker.rerank(chunks, query)
                except Exception as error:  # the test inspects it
                    out = error
                return out, server
            finally:
                await reranker.close()

    return asyncio.run(go())
