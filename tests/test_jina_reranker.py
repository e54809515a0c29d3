"""The Jina reranker against a real local HTTP server.

The module's endpoint constant is pointed at a server on 127.0.0.1 that
answers from a script; the retry's back-off is recorded instead of slept.
"""

from __future__ import annotations

import asyncio
import importlib
import inspect
import json
import logging
import typing

import aiohttp
import pytest

from rerank_server import RerankServer, Reply, jina_results, json_reply, rerank_once, text_reply
from vexo_core.schema import Chunk
from vexo_core.utils import RetryConfig
from vexo_inference.exceptions.exceptions import BaseInvokerError, ProviderAuthError, ProviderOverloadedError
from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vexo_retrieval.reranker import _legacy_jina_errors as legacy
from vexo_retrieval.reranker import jina_reranker as jr
from vexo_retrieval.reranker.jina_error_extractor import JinaErrorTranslator
from vexo_retrieval.reranker.jina_reranker import JinaClientError, JinaReranker, JinaServerError

retry_module = importlib.import_module("vexo_core.utils.retry")

KEY = "jina_SECRET_e7c41d9b"  # recognisable in any text it might leak into
FAILED = "Failed to rerank chunks. Check the reranker service configuration and connection, then retry."
UNEXPECTED = "The reranker service returned an unexpected response. Check the service configuration and retry."
NO_KEY = "The API key is missing or empty. Provide api_key or set the JINA_API_KEY environment variable, and retry."


@pytest.fixture(autouse=True)
def no_backoff(monkeypatch):
    """The retry's waits, recorded (seconds) instead of slept."""
    waits = []
    compute = retry_module.compute_delay

    def record(config, n):
        waits.append(compute(config, n))
        return 0.0

    monkeypatch.setattr(retry_module, "compute_delay", record)
    return waits


@pytest.fixture
def chunks():
    return [Chunk(id=f"c{i}", content=f"text {i}", score=i / 10) for i in range(3)]


@pytest.fixture
def scenario(monkeypatch, caplog):
    """scenario(replies, chunks, query=..., reranker=None, **ctor) -> (result or error, server)."""
    caplog.set_level(logging.DEBUG)

    def run(replies, chunks, query="which text", reranker=None, **ctor):
        def make(server):
            monkeypatch.setattr(jr, "JINA_RERANK_API_URL", server.url("/v1/rerank"))
            return reranker or JinaReranker(api_key=KEY, **ctor)

        return rerank_once(replies, chunks, query, make)

    return run


def texts_of(caplog):
    return [r.getMessage() for r in caplog.records]


def test_module_surface():
    assert jr.__all__ == ["JinaAPIError", "JinaClientError", "JinaReranker", "JinaServerError"]
    assert jr.JinaAPIError is legacy.JinaAPIError and jr.JinaServerError is legacy.JinaServerError
    assert jr.JINA_RERANK_API_URL.startswith("https://") and jr.JINA_RERANK_API_URL.endswith("/v1/rerank")
    cfg = jr.JINA_RETRY_CONFIG
    assert isinstance(cfg, RetryConfig)
    assert (cfg.max_retries, cfg.base_delay, cfg.max_delay, cfg.jitter) == (2, 1.0, 4.0, False)
    assert cfg.retry_on_exceptions == (JinaServerError, aiohttp.ClientError)
    assert cfg.non_retryable_exceptions == (JinaClientError,)
    (translator,) = cfg.error_translators
    assert isinstance(translator, JinaErrorTranslator) and translator._class_name == "JinaReranker"


def test_signatures():
    hints = typing.get_type_hints(JinaReranker.__init__)
    assert hints == {
        "model": str,
        "api_key": str | None,
        "top_n": int | None,
        "timeout": int,
        "fallback_to_original": bool,
        "return": type(None),
    }
    sig = inspect.signature(JinaReranker)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("model", "jina-reranker-v3"),
        ("api_key", None),
        ("top_n", None),
        ("timeout", 30),
        ("fallback_to_original", False),
    ]
    for name in ("_rerank", "close", "_get_session", "_call_jina_api_once", "_call_jina_api"):
        assert inspect.iscoroutinefunction(getattr(JinaReranker, name)), name
    for name in ("_build_request_payload", "_build_request_headers", "_reorder_chunks", "_validate_and_store_api_key"):
        assert not inspect.iscoroutinefunction(getattr(JinaReranker, name)), name


def test_construction(caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.delenv("JINA_API_KEY", raising=False)
    r = JinaReranker("m1", KEY, 3, 7, True)
    assert (r.model, r.top_n, r.timeout, r.fallback_to_original, r._session, r._api_key) == ("m1", 3, 7, True, None, KEY)
    assert r._logger.name == "JinaReranker"
    assert texts_of(caplog) == ["Successfully initialized JinaReranker with model m1"]

    class Mine(JinaReranker):
        pass

    caplog.clear()
    assert Mine(api_key=KEY)._logger.name == "Mine"
    assert texts_of(caplog) == ["Successfully initialized JinaReranker with model jina-reranker-v3"]
    assert all(KEY not in t for t in texts_of(caplog))


@pytest.mark.parametrize(
    "arg, env, outcome",
    [
        ("", "envkey", "envkey"),
        (None, "envkey", "envkey"),
        ("  ", "envkey", ValueError),
        (None, "   ", ValueError),
        (None, None, ValueError),
        ("", "", ValueError),
        (" padded ", None, " padded "),
    ],
)
def test_api_key_resolution(monkeypatch, arg, env, outcome):
    if env is None:
        monkeypatch.delenv("JINA_API_KEY", raising=False)
    else:
        monkeypatch.setenv("JINA_API_KEY", env)
    if outcome is ValueError:
        with pytest.raises(RetrievalValueError) as info:
            JinaReranker(api_key=arg)
        assert info.value.message == NO_KEY
    else:
        r = JinaReranker(api_key=arg)
        assert r._api_key == outcome
        assert r._build_request_headers() == {"Content-Type": "application/json", "Authorization": f"Bearer {outcome}"}


def test_503_twice_then_200_retries_and_reorders(scenario, chunks, no_backoff):
    out, server = scenario([jina_results(status=503), jina_results(status=503), jina_results(2, 0, 1)], chunks)
    assert [c.id for c in out] == ["c2", "c0", "c1"]
    assert all(a is b for a, b in zip(out, [chunks[2], chunks[0], chunks[1]]))
    assert [c.score for c in out] == [0.2, 0.0, 0.1]  # untouched
    assert len(server.requests) == 3 and no_backoff == [1.0, 2.0]
    seen = server.requests[0]
    assert seen.path == "/v1/rerank"
    assert seen.headers["Authorization"] == f"Bearer {KEY}"
    assert seen.headers["Content-Type"] == "application/json"
    assert list(seen.json().items()) == [
        ("model", "jina-reranker-v3"),
        ("query", "which text"),
        ("documents", ["text 0", "text 1", "text 2"]),
        ("return_documents", False),
    ]


def test_401_is_tried_once_and_raises_the_same_combined_class(scenario, chunks):
    classes = []
    for _ in range(2):
        err, server = scenario([text_reply("bad key", status=401)], chunks)
        assert len(server.requests) == 1
        assert isinstance(err, ProviderAuthError) and isinstance(err, JinaClientError)
        assert isinstance(err, BaseInvokerError) and isinstance(err, RuntimeError)
        assert err.message == "Jina API returned status [401]: bad key"
        classes.append(type(err))
    assert classes[0] is classes[1] and classes[0].__name__ == "JinaProviderAuthError"


def test_a_patched_error_class_that_makes_no_exception_is_a_type_error(scenario, chunks, monkeypatch):
    # The HTTP error class is read from aiohttp at each failure, so a patch of it
    # is honoured; what it makes must be an exception before it is raised.
    class NotAnError:
        def __init__(self, *args, **kwargs):
            pass

    monkeypatch.setattr(aiohttp, "ClientResponseError", NotAnError)
    err, server = scenario([text_reply("bad key", status=401)], chunks)
    assert isinstance(err, TypeError) and str(err) == "exceptions must derive from BaseException"


def test_server_errors_exhaust_three_attempts(scenario, chunks, no_backoff):
    err, server = scenario([text_reply("down", status=503)], chunks)
    assert len(server.requests) == 3 and no_backoff == [1.0, 2.0]
    assert isinstance(err, ProviderOverloadedError) and isinstance(err, JinaServerError)


@pytest.mark.parametrize(
    "top_n, n, sent",
    [(10, 5, 5), (None, 5, "absent"), (0, 5, 0), (2, 5, 2), (5, 5, 5)],
)
def test_top_n_in_the_body(scenario, top_n, n, sent):
    chunks = [Chunk(id=f"c{i}", content=f"t{i}") for i in range(n)]
    out, server = scenario([jina_results(1, 0)], chunks, top_n=top_n)
    body = server.requests[0].json()
    if sent == "absent":
        assert "top_n" not in body
    else:
        assert list(body)[-1] == "top_n" and body["top_n"] == sent
    assert [c.id for c in out] == ["c1", "c0"]  # nothing cut locally


@pytest.mark.parametrize(
    "indices, expect",
    [((0, 0), ["c0", "c0"]), ((1,), ["c1"]), ((), [])],
)
def test_order_is_the_services(scenario, chunks, indices, expect):
    out, _ = scenario([jina_results(*indices)], chunks)
    assert [c.id for c in out] == expect


BAD_RESULTS = {
    "index-beyond": {"results": [{"index": 7}]},
    "negative-index": {"results": [{"index": 0}, {"index": -1}]},
    "missing-index": {"results": [{"relevance_score": 1}]},
}


@pytest.mark.parametrize("case", list(BAD_RESULTS))
def test_bad_index_raises_runtime_error_with_cause(scenario, chunks, case):
    err, server = scenario([json_reply(BAD_RESULTS[case])], chunks)
    assert isinstance(err, RetrievalRuntimeError) and err.message == FAILED
    assert isinstance(err.__cause__, KeyError if case == "missing-index" else IndexError)
    assert len(server.requests) == 1


@pytest.mark.parametrize("case", list(BAD_RESULTS))
def test_bad_index_falls_back(scenario, chunks, caplog, case):
    out, _ = scenario([json_reply(BAD_RESULTS[case])], chunks, fallback_to_original=True)
    assert out is chunks
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].getMessage().startswith("Failed to rerank chunks with Jina API: ")
    assert warnings[0].getMessage().endswith(", falling back to original chunks")


@pytest.mark.parametrize("fallback", [False, True])
def test_missing_results_is_never_a_fallback(scenario, chunks, fallback):
    err, server = scenario([json_reply({"data": []})], chunks, fallback_to_original=fallback)
    assert isinstance(err, RetrievalRuntimeError) and err.message == UNEXPECTED
    assert len(server.requests) == 1


@pytest.mark.parametrize(
    "reply, attempts, error",
    [
        (text_reply("<html>oops</html>", content_type="text/html"), 3, aiohttp.ContentTypeError),
        (text_reply("{not json", content_type="application/json"), 1, json.JSONDecodeError),
        (json_reply({"results": "abc"}), 1, TypeError),
        (json_reply({"results": [{"index": "1"}]}), 1, TypeError),
        (json_reply({"results": [3]}), 1, TypeError),
        (json_reply(["results"]), 1, TypeError),
    ],
    ids=["html", "broken-json", "results-a-string", "index-a-string", "entry-not-object", "array-body"],
)
def test_garbage_answers(scenario, chunks, reply, attempts, error):
    err, server = scenario([reply], chunks)
    assert isinstance(err, error), repr(err)
    assert len(server.requests) == attempts


@pytest.mark.parametrize(
    "status, attempts, kind", [(503, 3, JinaServerError), (401, 1, JinaClientError)], ids=["503", "401"]
)
def test_an_error_answer_that_is_not_utf8_keeps_its_status(scenario, chunks, status, attempts, kind):
    reply = Reply(status=status, body=b"\xff\xfe busy \xfa", content_type="text/plain")
    err, server = scenario([reply], chunks)
    assert isinstance(err, kind) and len(server.requests) == attempts
    assert err.message == f"Jina API returned status [{status}]: \ufffd\ufffd busy \ufffd"
    out, _ = scenario([reply], chunks, fallback_to_original=True)
    assert out is chunks


def test_fifty_megabyte_answer_is_read(scenario, chunks):
    big = {"results": [{"index": 1}, {"index": 0}], "pad": "x" * (50 << 20)}
    out, _ = scenario([json_reply(big)], chunks)
    assert [c.id for c in out] == ["c1", "c0"]


def test_non_json_answer_falls_back_after_retries(scenario, chunks, caplog):
    out, server = scenario([text_reply("busy")], chunks, fallback_to_original=True)
    assert out is chunks and len(server.requests) == 3
    assert [r.levelno for r in caplog.records].count(logging.WARNING) == 1


def test_refused_connection(monkeypatch, chunks, caplog):
    async def go(fallback):
        async with RerankServer() as server:
            url = server.url("/v1/rerank")
        monkeypatch.setattr(jr, "JINA_RERANK_API_URL", url)  # nothing listens there now
        r = JinaReranker(api_key=KEY, fallback_to_original=fallback)
        try:
            return await r.rerank(chunks, "q")
        except Exception as error:
            return error
        finally:
            await r.close()

    err = asyncio.run(go(False))
    assert isinstance(err, aiohttp.ClientConnectionError)
    assert asyncio.run(go(True)) is chunks


def test_hanging_server_is_bounded_by_the_timeout(scenario, chunks, caplog):
    import time

    start = time.monotonic()
    err, server = scenario([jina_results(0, delay=30)], chunks, timeout=0.3)
    assert isinstance(err, TimeoutError) and len(server.requests) == 1
    out, _ = scenario([jina_results(0, delay=30)], chunks, timeout=0.3, fallback_to_original=True)
    assert out is chunks
    assert time.monotonic() - start < 5
    assert any(r.levelno == logging.WARNING for r in caplog.records)


def test_small_lists_cost_nothing(scenario, caplog):
    for chunks in ([], [Chunk(id="a", content="x")]):
        r = JinaReranker(api_key=KEY)
        caplog.clear()
        out, server = scenario([jina_results(0)], chunks, reranker=r)
        assert out is chunks and server.requests == [] and r._session is None
        assert [r for r in caplog.records if r.name == "JinaReranker"] == []


def test_one_session_is_reused_and_replaced_after_close(monkeypatch, chunks):
    async def go():
        async with RerankServer(jina_results(1, 0)) as server:
            monkeypatch.setattr(jr, "JINA_RERANK_API_URL", server.url("/v1/rerank"))
            r = JinaReranker(api_key=KEY)
            await r.close()  # nothing to close yet
            for _ in range(3):
                await r.rerank(chunks, "q")
            first = r._session
            assert server.connections == 1
            results = await asyncio.gather(*(r.rerank(chunks, "q") for _ in range(20)))
            assert r._session is first and all(len(x) == 2 for x in results)
            await r.close()
            await r.close()
            assert r._session is first and first.closed
            out = await r.rerank(chunks, "q")
            assert r._session is not first and [c.id for c in out] == ["c1", "c0"]
            await r.close()

    asyncio.run(go())


def test_session_closed_under_a_call(monkeypatch, chunks):
    """The connection lost by closing the session is a client error: retried on a new session."""

    async def go():
        async with RerankServer(jina_results(1, 0, delay=0.3)) as server:
            monkeypatch.setattr(jr, "JINA_RERANK_API_URL", server.url("/v1/rerank"))
            r = JinaReranker(api_key=KEY)
            task = asyncio.ensure_future(r.rerank(chunks, "q"))
            await asyncio.sleep(0.1)
            first = r._session
            await r.close()
            try:
                return await task, len(server.requests), r._session is not first
            finally:
                await r.close()

    out, requests, renewed = asyncio.run(go())
    assert [c.id for c in out] == ["c1", "c0"] and requests == 2 and renewed


def test_attributes_are_read_at_call_time(scenario, chunks):
    r = JinaReranker(api_key=KEY)
    r.model = "other"
    r.top_n = 1
    _, server = scenario([jina_results(0)], chunks, reranker=r)
    body = server.requests[0].json()
    assert body["model"] == "other" and body["top_n"] == 1


def test_protected_steps():
    r = JinaReranker(api_key=KEY, top_n=4)
    chunks = [Chunk(id=f"c{i}", content=f"t{i}") for i in range(3)]
    assert r._build_request_payload(chunks, " q ") == {
        "model": "jina-reranker-v3",
        "query": " q ",
        "documents": ["t0", "t1", "t2"],
        "return_documents": False,
        "top_n": 3,
    }
    assert r._reorder_chunks(chunks, {"results": [{"index": 2}, {"index": 2}]}) == [chunks[2], chunks[2]]
    with pytest.raises(IndexError):
        r._reorder_chunks(chunks, {"results": [{"index": -1}]})
    with pytest.raises(KeyError):
        r._reorder_chunks(chunks, {"results": [{}]})
    assert r._validate_and_store_api_key("new") is None and r._api_key == "new"


def test_subclass_hooks_are_used(scenario, chunks):
    class Reversed(JinaReranker):
        def _reorder_chunks(self, chunks, response_json):
            return list(reversed(chunks))

    out, _ = scenario([jina_results(0)], chunks, reranker=Reversed(api_key=KEY))
    assert [c.id for c in out] == ["c2", "c1", "c0"]


def test_retry_config_is_read_at_each_call(scenario, chunks, monkeypatch):
    monkeypatch.setattr(jr, "JINA_RETRY_CONFIG", jr.JINA_RETRY_CONFIG.model_copy(update={"max_retries": 0}))
    err, server = scenario([text_reply("down", status=503)], chunks)
    assert isinstance(err, JinaServerError) and len(server.requests) == 1


def test_key_never_leaks(scenario, chunks, caplog):
    """Neither the log nor any error text (message, str, repr, debug detail, raw error) holds the key."""
    seen = []
    cases = [
        ([text_reply("denied", status=401)], {}),
        ([text_reply("down", status=503)], {}),
        ([text_reply("down", status=503)], {"fallback_to_original": True}),
        ([json_reply({"results": [{"index": 9}]})], {}),
        ([json_reply({})], {}),
        ([text_reply("x")], {}),
        # A redirect loop: the client's own error holds the request that carried the key.
        ([Reply(status=302, headers={"Location": "/v1/rerank"})], {}),
        # A service quoting the key it was sent in its error answer.
        ([text_reply(f"invalid key: Bearer {KEY}", status=401)], {}),
        ([text_reply(f"{KEY} is over quota", status=503)], {"fallback_to_original": True}),
        # ... or in the headers of an answer that is not JSON (the client's error keeps them).
        ([Reply(body=b"x", content_type="text/plain", headers={"X-Seen": f"Bearer {KEY}"})], {}),
        ([Reply(body=b"x", content_type="text/plain", headers={"X-Seen": KEY})], {"fallback_to_original": True}),
    ]
    for replies, ctor in cases:
        out, _ = scenario(replies, chunks, **ctor)
        error = out if isinstance(out, BaseException) else None
        while error is not None:
            seen += [str(error), repr(error), repr(getattr(error, "debug_info", None)), repr(getattr(error, "error", None))]
            raw = getattr(error, "error", None)
            if raw is not None and getattr(raw, "request_info", None) is not None:
                seen.append(repr(raw.request_info))
            error = error.__cause__ or error.__context__
    seen += texts_of(caplog)
    leaks = [t for t in seen if KEY in t]
    assert leaks == []
    assert "Jina API returned status [401]: invalid key: Bearer ***" in seen
