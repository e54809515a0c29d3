"""Cost of the HTTP rerankers over a plain aiohttp client doing the same work.

Run: .venv/bin/python bench/rerank.py   (add --quick for a short run)

A local server in a child process answers at once (a prepared body, the 50
chunks in reverse order) on 127.0.0.1 and counts the connections it accepts.
Timed in one run, best of a few rounds:
  - 1,000 sequential rerank calls of 50 chunks through JinaReranker and
    TEIReranker, against a plain client that makes the same POST (one session),
    parses the JSON and reorders the chunks;
  - 100 concurrent calls (asyncio.gather) through one reranker, against the
    plain client's gather on one session; the server reports how many
    connections each side opened.
Printed: the times and the ratio library / plain client (target: at most 1.2).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import socket
import time

import aiohttp
from aiohttp import web

from vexo_core.schema import Chunk

N_CHUNKS = 50


# --- the server (child process) ---------------------------------------------------


def serve(port_out, n_chunks: int) -> None:
    order = list(reversed(range(n_chunks)))
    jina_body = json.dumps({"model": "m", "results": [{"index": i, "relevance_score": 1.0} for i in order]}).encode()
    tei_body = json.dumps([{"index": i, "score": 1.0} for i in order]).encode()
    transports: list = []  # every connection seen
    opened = [0]  # connections opened since the last report

    async def answer(request: web.Request, body: bytes) -> web.Response:
        if not any(t is request.transport for t in transports):
            transports.append(request.transport)
            opened[0] += 1
        await request.read()
        return web.Response(body=body, content_type="application/json")

    async def jina(request):
        return await answer(request, jina_body)

    async def tei(request):
        return await answer(request, tei_body)

    async def connections(request):
        count, opened[0] = opened[0], 0
        return web.json_response(count)

    async def main():
        app = web.Application()
        app.router.add_post("/v1/rerank", jina)
        app.router.add_post("/rerank", tei)
        app.router.add_get("/connections", connections)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        site = web.SockSite(runner, sock)
        await site.start()
        port_out.send(sock.getsockname()[1])
        await asyncio.Event().wait()

    asyncio.run(main())


# --- the plain client ---------------------------------------------------------------


class PlainJina:
    def __init__(self, url: str, key: str) -> None:
        self.url = url
        self.key = key
        self.session: aiohttp.ClientSession | None = None

    async def rerank(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        if self.session is None or self.session.closed:
            self.session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=30))
        payload = {
            "model": "jina-reranker-v3",
            "query": query,
            "documents": [c.content for c in chunks],
            "return_documents": False,
        }
        headers = {"Content-Type": "application/json", "Authorization": f"Bearer {self.key}"}
        async with self.session.post(self.url, json=payload, headers=headers) as response:
            if response.status != 200:
                raise RuntimeError(await response.text())
            data = await response.json()
        return [chunks[r["index"]] for r in data["results"]]

    async def close(self) -> None:
        if self.session is not None:
            await self.session.close()


class PlainTEI(PlainJina):
    async def rerank(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        if self.session is None or self.session.closed:
            self.session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10))
        body = {"query": query, "texts": [c.content for c in chunks]}
        async with self.session.post(self.url, json=body) as response:
            if response.status != 200:
                raise RuntimeError("status")
            data = await response.json()
        return [chunks[entry.get("index")] for entry in data]


# --- timing -------------------------------------------------------------------------


async def sequential(reranker, chunks, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        await reranker.rerank(chunks, "which chunk")
    return time.perf_counter() - start


async def concurrent(reranker, chunks, calls: int) -> float:
    start = time.perf_counter()
    results = await asyncio.gather(*(reranker.rerank(chunks, "which chunk") for _ in range(calls)))
    elapsed = time.perf_counter() - start
    assert all(r[0] is chunks[-1] for r in results)
    return elapsed


async def connections(base: str) -> int:
    async with aiohttp.ClientSession() as s, s.get(f"{base}/connections") as r:
        return await r.json()


async def run(port: int, calls: int, gather_calls: int, rounds: int) -> None:
    from vexo_retrieval.reranker import JinaReranker, TEIReranker
    from vexo_retrieval.reranker import jina_reranker

    base = f"http://127.0.0.1:{port}"
    jina_reranker.JINA_RERANK_API_URL = f"{base}/v1/rerank"
    chunks = [Chunk(id=f"c{i}", content=f"passage number {i} about tea and water") for i in range(N_CHUNKS)]
    pairs = {
        "Jina": (JinaReranker(api_key="bench-key"), PlainJina(f"{base}/v1/rerank", "bench-key")),
        "TEI": (TEIReranker(base), PlainTEI(f"{base}/rerank", "")),
    }
    try:
        for lib, plain in pairs.values():  # warm up sessions and caches
            await sequential(lib, chunks, 20)
            await sequential(plain, chunks, 20)
        print(f"{calls} sequential rerank calls of {N_CHUNKS} chunks (best of {rounds}):")
        for name, (lib, plain) in pairs.items():
            times_lib, times_plain = [], []
            for _ in range(rounds):  # interleaved, so that load on the machine hits both sides alike
                times_lib.append(await sequential(lib, chunks, calls))
                times_plain.append(await sequential(plain, chunks, calls))
            t_lib, t_plain = min(times_lib), min(times_plain)
            print(f"  {name:5} library {t_lib * 1e3:8.1f} ms   plain client {t_plain * 1e3:8.1f} ms   "
                  f"ratio {t_lib / t_plain:5.2f}")
        print(f"{gather_calls} concurrent calls through one reranker (best of {rounds * 4}, on a warm session):")
        for name, (lib, plain) in pairs.items():
            opened = {}
            for side, reranker in (("library", lib), ("plain", plain)):
                await reranker.close()
                await connections(base)
                await concurrent(reranker, chunks, gather_calls)  # opens the session's connections
                opened[side] = await connections(base)
            times_lib, times_plain = [], []
            for _ in range(rounds * 4):
                times_lib.append(await concurrent(lib, chunks, gather_calls))
                times_plain.append(await concurrent(plain, chunks, gather_calls))
            reopened = await connections(base)
            t_lib, t_plain = min(times_lib), min(times_plain)
            print(f"  {name:5} library {t_lib * 1e3:8.1f} ms   plain client {t_plain * 1e3:8.1f} ms   "
                  f"ratio {t_lib / t_plain:5.2f}   connections: first gather library {opened['library']}, "
                  f"plain {opened['plain']}; new ones in the timed gathers: {reopened}")
    finally:
        for lib, plain in pairs.values():
            await lib.close()
            await plain.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    calls, gather_calls, rounds = (100, 100, 2) if args.quick else (1000, 100, 5)
    ctx = multiprocessing.get_context("spawn")
    receive, send = ctx.Pipe(duplex=False)
    server = ctx.Process(target=serve, args=(send, N_CHUNKS), daemon=True)
    server.start()
    try:
        port = receive.recv()
        asyncio.run(run(port, calls, gather_calls, rounds))
    finally:
        server.terminate()
        server.join()


if __name__ == "__main__":
    main()
