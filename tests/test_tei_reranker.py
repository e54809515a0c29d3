"""The TEI reranker against a real local HTTP server."""

from __future__ import annotations

import asyncio
import base64
import dataclasses
import inspect
import logging
import time
import traceback
import typing
from pathlib import Path

import aiohttp
import multidict
import pytest
import yarl

from rerank_server import RerankServer, Reply, json_reply, rerank_once, tei_results, text_reply
from vexo_core.schema import Chunk
from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker
from vexo_retrieval.reranker.tei_reranker import TEIReranker

KEY = "tei_SECRET_5b0e8a11"
PASSWORD = "pw_SECRET_90d2"
FAILED = "Failed to rerank chunks. Check the reranker service configuration and connection, then retry."
STATUS = "The reranker service returned an error. Check the service configuration and connection, then retry."
FALLBACK = "Failed to rerank chunks, falling back to original chunks."

pytestmark = pytest.mark.filterwarnings("ignore:.*(BasicAuth|auth).*:DeprecationWarning")


@pytest.fixture
def chunks():
    return [Chunk(id=f"c{i}", content=f"text {i}", score=0.5) for i in range(3)]


@pytest.fixture
def scenario(caplog):
    """scenario(replies, chunks, query=..., reranker=None, **ctor) -> (result or error, server)."""
    caplog.set_level(logging.DEBUG)

    def run(replies, chunks, query="which text", reranker=None, **ctor):
        def make(server):
            if reranker is None:
                return TEIReranker(server.url(""), **ctor)
            reranker.url = server.url("/rerank")
            return reranker

        return rerank_once(replies, chunks, query, make)

    return run


def test_shape():
    assert TEIReranker.__bases__ == (BaseReranker,)
    assert typing.get_type_hints(TEIReranker.__init__) == {
        "url": str,
        "username": str | None,
        "password": str | None,
        "api_key": str | None,
        "timeout": int,
        "fallback_to_original": bool,
        "return": type(None),
    }
    assert [(p.name, p.default) for p in inspect.signature(TEIReranker).parameters.values()] == [
        ("url", inspect.Parameter.empty),
        ("username", None),
        ("password", None),
        ("api_key", None),
        ("timeout", 10),
        ("fallback_to_original", False),
    ]
    r = TEIReranker("http://h")
    assert set(vars(r)) == {"url", "auth_kwargs", "timeout", "fallback_to_original", "_logger", "_session"}
    assert (r.timeout, r.fallback_to_original, r._session, r._logger.name) == (10, False, None, "TEIReranker")


@pytest.mark.parametrize(
    "given, normalised",
    [
        ("http://h/rerank", "http://h/rerank"),
        ("http://h", "http://h/rerank"),
        ("http://h/", "http://h/rerank"),
        ("http://h/api///", "http://h/api/rerank"),
        ("http://h/rerank/", "http://h/rerank/rerank"),
        ("http://h/RERANK", "http://h/RERANK/rerank"),
    ],
)
def test_url_normalisation(given, normalised):
    assert TEIReranker(given).url == normalised


def test_credentials():
    assert TEIReranker("u").auth_kwargs == {}
    only_user = TEIReranker("u", username="ann").auth_kwargs
    assert list(only_user) == ["auth"] and tuple(only_user["auth"])[:2] == ("ann", "")
    only_pw = TEIReranker("u", password=PASSWORD).auth_kwargs
    assert tuple(only_pw["auth"])[:2] == ("", PASSWORD)
    assert TEIReranker("u", api_key=KEY).auth_kwargs == {"headers": {"Authorization": f"Bearer {KEY}"}}
    assert TEIReranker("u", api_key=123).auth_kwargs == {"headers": {"Authorization": "Bearer 123"}}


@pytest.mark.parametrize("basic", [{"username": "ann"}, {"password": PASSWORD}, {"username": "a", "password": "b"}])
def test_basic_credentials_with_an_api_key_are_refused(basic):
    with pytest.raises(RetrievalValueError) as info:
        TEIReranker("http://h", api_key=KEY, **basic)
    assert KEY not in info.value.message and PASSWORD not in info.value.message
    assert info.value.message.endswith("retry.")


def test_request_and_reorder(scenario, chunks):
    out, server = scenario([tei_results(2, 0)], chunks, query="  padded  ", api_key=KEY)
    assert out == [chunks[2], chunks[0]] and out[0] is chunks[2]
    assert [c.score for c in chunks] == [0.5] * 3
    seen = server.requests[0]
    assert seen.path == "/rerank"
    assert list(seen.json().items()) == [("query", "  padded  "), ("texts", ["text 0", "text 1", "text 2"])]
    assert seen.headers["Authorization"] == f"Bearer {KEY}"


def test_basic_auth_on_the_wire(scenario, chunks):
    _, server = scenario([tei_results(0)], chunks, username="ann", password=PASSWORD)
    sent = server.requests[0].headers["Authorization"]
    assert sent == "Basic " + base64.b64encode(f"ann:{PASSWORD}".encode()).decode()


@pytest.mark.parametrize(
    "reply",
    [
        tei_results(0, -1),  # a negative index is invalid: no pick from the end
        tei_results(3),
        json_reply([{"score": 1}]),
        json_reply(["0"]),
        json_reply([{"index": "1"}]),
        json_reply([{"index": None}]),
        text_reply("not json", content_type="application/json"),
        text_reply("[]", content_type="text/plain"),
        json_reply({"a": 1}),
        json_reply(17),
        Reply(status=201, body=b"[]"),
        Reply(status=500, body=b"boom", content_type="text/plain"),
        Reply(status=401, body=b"no"),
    ],
    ids=[
        "negative",
        "beyond",
        "no-index",
        "entry-not-object",
        "index-a-string",
        "index-none",
        "broken-json",
        "wrong-content-type",
        "object-with-keys",
        "number",
        "201",
        "500",
        "401",
    ],
)
def test_failures_become_one_coded_error(scenario, chunks, reply):
    err, server = scenario([reply], chunks)
    assert isinstance(err, RetrievalRuntimeError) and err.message == FAILED
    assert isinstance(err.__cause__, Exception)
    if reply.status != 200:
        assert isinstance(err.__cause__, RetrievalRuntimeError) and err.__cause__.message == STATUS
    assert len(server.requests) == 1


@pytest.mark.parametrize("reply", [Reply(status=201, body=b"[]"), tei_results(0, 7), text_reply("x")])
def test_failures_fall_back(scenario, chunks, caplog, reply):
    out, _ = scenario([reply], chunks, fallback_to_original=True)
    assert out is chunks
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "TEIReranker"] == [(logging.WARNING, FALLBACK)]


@pytest.mark.parametrize("body", [[], {}])
def test_empty_answers_give_an_empty_list(scenario, chunks, body):
    out, _ = scenario([json_reply(body)], chunks)
    assert out == []


def test_small_lists_make_no_request(scenario):
    for chunks in ([], [Chunk(id="a", content="x")]):
        r = TEIReranker("http://127.0.0.1:9")
        out, server = scenario([tei_results(0)], chunks, reranker=r)
        assert out is chunks and server.requests == [] and r._session is None


def test_direct_hook_refuses_an_empty_query(chunks):
    for query in (None, ""):
        with pytest.raises(RetrievalValueError) as info:
            asyncio.run(TEIReranker("http://h", fallback_to_original=True)._rerank(chunks, query))
        assert info.value.message == (
            "'TEIReranker' requires a non-empty query to rerank the chunks. Pass a non-empty query and retry."
        )


def test_hanging_server_is_bounded_by_the_timeout(scenario, chunks):
    start = time.monotonic()
    err, _ = scenario([tei_results(0, delay=30)], chunks, timeout=0.3)
    assert isinstance(err, RetrievalRuntimeError) and isinstance(err.__cause__, TimeoutError)
    out, _ = scenario([tei_results(0, delay=30)], chunks, timeout=0.3, fallback_to_original=True)
    assert out is chunks and time.monotonic() - start < 5


@pytest.mark.parametrize("auth_kwargs", ["abcdefgh", 12345, None, ["auth"]])
def test_replaced_auth_kwargs_become_the_coded_error(scenario, chunks, auth_kwargs):
    # The attribute is the host's to replace; a value ** cannot take is the
    # request's TypeError, never a read of it as a dict.
    reranker = TEIReranker("http://unused")
    reranker.auth_kwargs = auth_kwargs
    err, server = scenario([tei_results(0, 1, 2)], chunks, reranker=reranker)
    assert isinstance(err, RetrievalRuntimeError) and err.message == FAILED
    assert isinstance(err.__cause__, TypeError)
    assert server.requests == []


def test_refused_connection(chunks):
    async def go():
        async with RerankServer() as server:
            url = server.url()
        r = TEIReranker(url)
        try:
            await r.rerank(chunks, "q")
        finally:
            await r.close()

    with pytest.raises(RetrievalRuntimeError) as info:
        asyncio.run(go())
    assert isinstance(info.value.__cause__, aiohttp.ClientConnectionError)


def test_fifty_megabyte_garbage_body(scenario, chunks):
    err, _ = scenario([text_reply(b"\xff" * (50 << 20), content_type="application/json")], chunks)
    assert isinstance(err, RetrievalRuntimeError)


def test_session_lifecycle():
    chunks = [Chunk(id=f"c{i}", content=f"t{i}") for i in range(2)]

    async def go():
        async with RerankServer(tei_results(1, 0)) as server:
            r = TEIReranker(server.url())
            await r.close()
            await r.close()
            assert r._session is None
            for _ in range(3):
                await r.rerank(chunks, "q")
            first = r._session
            await asyncio.gather(*(r.rerank(chunks, "q") for _ in range(10)))
            assert r._session is first
            assert server.connections >= 1
            await r.close()
            assert r._session is first and first.closed
            r.timeout = 3
            assert [c.id for c in await r.rerank(chunks, "q")] == ["c1", "c0"]
            assert r._session is not first and r._session.timeout.total == 3
            await r.close()

    asyncio.run(go())


def test_secrets_never_leak(scenario, chunks, caplog):
    seen = []
    for ctor, secret in (({"api_key": KEY}, KEY), ({"username": "ann", "password": PASSWORD}, PASSWORD)):
        # A service echoing what it was sent in its answer's headers: the
        # client's error for the unreadable answer keeps them.
        echo = Reply(body=b"x", content_type="text/plain", headers={"X-Seen": f"sent {secret}"})
        for reply in (Reply(status=401, body=b"denied"), text_reply("x"), tei_results(5), echo):
            for fallback in (False, True):
                out, _ = scenario([reply], chunks, fallback_to_original=fallback, **ctor)
                error = out if isinstance(out, BaseException) else None
                while error is not None:
                    seen += [str(error), repr(error)]
                    error = error.__cause__ or error.__context__
    seen += [r.getMessage() for r in caplog.records]
    assert [t for t in seen if KEY in t or PASSWORD in t] == []
    assert any("'X-Seen': 'sent ***'" in t for t in seen)


@pytest.mark.parametrize(
    "username, password",
    [("ann", PASSWORD + "\u20ac"), ("\u0101nn", PASSWORD), ("", "\U0001f511" + PASSWORD)],
    ids=["password", "user-name", "password-only"],
)
def test_credentials_the_client_cannot_encode_stay_out_of_the_error(scenario, chunks, username, password):
    # Basic credentials go out as Latin-1: the client's encoding error quotes
    # "user:password" whole in its arguments, which its repr shows.
    out, server = scenario([tei_results(2, 0)], chunks, username=username, password=password)
    assert isinstance(out, RetrievalRuntimeError) and server.requests == []
    cause = out.__cause__
    assert isinstance(cause, UnicodeEncodeError)
    shown = [repr(cause), str(cause), cause.object, "".join(traceback.format_exception(out))]
    assert [text for text in shown if password in text] == []
    assert cause.object == f"{username}:***"


def test_a_request_record_without_replace_is_masked(scenario, chunks, monkeypatch):
    # Older releases of the HTTP client keep the request record in a frozen
    # class of four fields, with no _replace.
    @dataclasses.dataclass(frozen=True)
    class Record:
        url: yarl.URL
        method: str
        headers: multidict.CIMultiDictProxy
        real_url: yarl.URL

    def record(response):
        info = response._request_info
        return Record(info.url, info.method, info.headers, info.real_url)

    monkeypatch.setattr(aiohttp.ClientResponse, "request_info", property(record))
    out, _ = scenario([text_reply("x")], chunks, api_key=KEY)
    assert isinstance(out, RetrievalRuntimeError) and isinstance(out.__cause__, aiohttp.ContentTypeError)
    info = out.__cause__.request_info
    assert type(info) is Record and info.headers["Authorization"] == "***" and info.method == "POST"
    assert KEY not in repr(out.__cause__)


def test_masking_reads_the_error_class_at_each_failure(scenario, chunks, monkeypatch):
    # A failure met while the HTTP client's error class is patched (the Jina
    # reranker honours such a patch) leaves later failures masked.
    class Unrelated(Exception):
        pass

    with monkeypatch.context() as patch:
        patch.setattr(aiohttp, "ClientResponseError", Unrelated)
        scenario([text_reply("x")], chunks, api_key=KEY)
    out, _ = scenario([text_reply("x")], chunks, api_key=KEY)
    assert isinstance(out.__cause__, aiohttp.ContentTypeError)
    assert KEY not in repr(out.__cause__) and "***" in repr(out.__cause__)


def test_a_stand_in_http_client_module_met_at_the_first_request_is_not_kept(run_py_json):
    # The reranker uses the HTTP client its module imported: a module put in
    # its place in sys.modules (as a host's test might) is not taken up at the
    # first request, nor kept for every later one.
    tests = str(Path(__file__).resolve().parent)
    out = run_py_json(
        f"""
        import asyncio, json, sys, types
        sys.path.insert(0, {tests!r})
        import aiohttp
        from rerank_server import RerankServer, text_reply, tei_results
        from vexo_core.schema import Chunk
        from vexo_retrieval.reranker import TEIReranker

        chunks = [Chunk(id=f"c{{i}}", content=f"t{{i}}") for i in range(2)]

        async def rerank(reply, **ctor):
            async with RerankServer(reply) as server:
                reranker = TEIReranker(server.url(), fallback_to_original=False, **ctor)
                try:
                    return [c.id for c in await reranker.rerank(chunks, "q")]
                except Exception as error:
                    return repr(error.__cause__)
                finally:
                    await reranker.close()

        async def main():
            sys.modules["aiohttp"] = types.ModuleType("aiohttp")
            try:
                first = await rerank(tei_results(1, 0))
            finally:
                sys.modules["aiohttp"] = aiohttp
            later = await rerank(tei_results(1, 0))
            # Not JSON: the client's response error, which keeps the request's headers.
            unreadable = await rerank(text_reply("x"), api_key="k_SECRET")
            return [first, later, "k_SECRET" in unreadable, "***" in unreadable]

        print(json.dumps(asyncio.run(main())))
        """
    )
    assert out == [["c1", "c0"], ["c1", "c0"], False, True]


def test_secrets_are_masked_in_every_error_the_failure_chains(chunks):
    # Closing the response fails while its error is on the way out: the request
    # record of the response error behind the new one is masked as well.
    url = yarl.URL("http://127.0.0.1:9/rerank")
    headers = multidict.CIMultiDictProxy(multidict.CIMultiDict({"Authorization": f"Bearer {KEY}"}))
    info = aiohttp.RequestInfo(url, "POST", headers, url)

    class Response:
        status = 200

        async def json(self):
            raise aiohttp.ContentTypeError(info, ())

    class Request:
        async def __aenter__(self):
            return Response()

        async def __aexit__(self, kind, error, traceback):
            raise aiohttp.ClientResponseError(info, (), status=200, message="closed") from error

    class Session:
        def post(self, *args, **kwargs):
            return Request()

    async def go():
        reranker = TEIReranker("http://127.0.0.1:9", api_key=KEY)

        async def session():
            return Session()

        reranker._get_session = session
        with pytest.raises(RetrievalRuntimeError) as caught:
            await reranker.rerank(chunks, "which text")
        return caught.value

    pending, seen = [asyncio.run(go())], []
    while pending:
        error = pending.pop()
        if error is not None and all(error is not s for s in seen):
            seen.append(error)
            pending += [error.__cause__, error.__context__]
    assert any(isinstance(e, aiohttp.ContentTypeError) for e in seen)
    assert [repr(e) for e in seen if KEY in repr(e)] == []
