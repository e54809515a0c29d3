"""The Cohere-on-Bedrock reranker: a fake ``cohere`` module for the unit tests, and
one opt-in test of the real package against a local server standing in for Bedrock."""

from __future__ import annotations

import asyncio
import logging
import sys
import traceback
from types import SimpleNamespace

import pytest

from conftest import install_fake_module
from vexo_core.schema import Chunk, Component
from vexo_retrieval.exceptions import RetrievalValueError
from vexo_retrieval.reranker.cohere_bedrock_reranker import CohereBedrockReranker
from vexo_retrieval.reranker.reranker import BaseReranker

ACCESS = "AKIA_TEST_ACCESS_3f9e"
SECRET = "aws_SECRET_8c2d77f1e0"  # recognisable in any text it might leak into
CREDENTIALS_MESSAGE = (
    "The AWS credentials are missing or empty. Provide access_key_id and secret_access_key, or set the "
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, and retry."
)


class FakeBedrockClientV2:
    """Answers with ``FakeBedrockClientV2.answer(query, documents, model)``; records everything."""

    instances: list = []
    answer = None

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        FakeBedrockClientV2.instances.append(self)

    def rerank(self, **kwargs):
        self.calls.append(kwargs)
        return type(self).answer(**kwargs)


def ranked(*indices):
    return SimpleNamespace(results=[SimpleNamespace(index=i, relevance_score=0.5) for i in indices])


@pytest.fixture
def fake_cohere(monkeypatch):
    install_fake_module(monkeypatch, "cohere", BedrockClientV2=FakeBedrockClientV2)
    FakeBedrockClientV2.instances = []
    FakeBedrockClientV2.answer = staticmethod(lambda **kw: ranked(*reversed(range(len(kw["documents"])))))
    monkeypatch.delenv("AWS_ACCESS_KEY_ID", raising=False)
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY", raising=False)
    return FakeBedrockClientV2


@pytest.fixture
def chunks():
    return [Chunk(id=f"c{i}", content=f"text {i}", score=0.5) for i in range(3)]


def make(**kwargs):
    kwargs.setdefault("access_key_id", ACCESS)
    kwargs.setdefault("secret_access_key", SECRET)
    return CohereBedrockReranker("cohere.rerank-v3-5:0", **kwargs)


def run(coro):
    return asyncio.run(coro)


def test_construction(fake_cohere, caplog):
    caplog.set_level(logging.INFO)
    r = make(region_name=" eu-west-1 ")
    assert CohereBedrockReranker.__bases__ == (BaseReranker,)
    assert list(vars(r)) == [
        "model_name",
        "fallback_to_original",
        "_logger",
        "access_key_id",
        "secret_access_key",
        "region_name",
        "client",
    ]
    assert (r.model_name, r.fallback_to_original, r._logger.name) == ("cohere.rerank-v3-5:0", True, "CohereBedrockReranker")
    assert r.client.kwargs == {"aws_region": " eu-west-1 ", "aws_access_key": ACCESS, "aws_secret_key": SECRET}
    assert [x.getMessage() for x in caplog.records] == [
        "Successfully initialized CohereBedrockReranker with model cohere.rerank-v3-5:0 in region  eu-west-1 "
    ]


@pytest.mark.parametrize(
    "arg, env, outcome",
    [
        ("", "from-env", "from-env"),
        (None, "from-env", "from-env"),
        ("   ", "from-env", ValueError),
        (None, "  ", ValueError),
        (None, None, ValueError),
        (" padded ", None, " padded "),
    ],
)
def test_credentials_resolution(fake_cohere, monkeypatch, caplog, arg, env, outcome):
    for var, value in (("AWS_ACCESS_KEY_ID", env), ("AWS_SECRET_ACCESS_KEY", env)):
        if value is not None:
            monkeypatch.setenv(var, value)
    if outcome is ValueError:
        with pytest.raises(RetrievalValueError) as info:
            CohereBedrockReranker("m", arg, arg)
        assert info.value.message == CREDENTIALS_MESSAGE
        assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.ERROR, CREDENTIALS_MESSAGE)]
        assert fake_cohere.instances == []
    else:
        r = CohereBedrockReranker("m", arg, arg)
        assert (r.access_key_id, r.secret_access_key) == (outcome, outcome)
        assert r.client.kwargs["aws_access_key"] == outcome


@pytest.mark.parametrize(
    "access, secret, error",
    [
        # Missing values are found before either value's text is read.
        (123, None, RetrievalValueError),
        (123, "", RetrievalValueError),
        ("   ", 456, RetrievalValueError),
        # A key that is present but not text fails as the str methods do.
        (123, SECRET, AttributeError),
        (ACCESS, 456, AttributeError),
    ],
)
def test_credentials_are_checked_in_order(fake_cohere, caplog, access, secret, error):
    with pytest.raises(error):
        CohereBedrockReranker("m", access, secret)
    logged = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert logged == ([(logging.ERROR, CREDENTIALS_MESSAGE)] if error is RetrievalValueError else [])
    assert fake_cohere.instances == []


def test_credentials_are_checked_before_the_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "cohere", None)
    monkeypatch.delenv("AWS_ACCESS_KEY_ID", raising=False)
    with pytest.raises(RetrievalValueError):
        CohereBedrockReranker("m")
    with pytest.raises(ImportError, match="cohere"):
        CohereBedrockReranker("m", ACCESS, SECRET)


def test_extra_keywords_reach_the_component_initialiser(fake_cohere, monkeypatch):
    seen = []
    monkeypatch.setattr(Component, "__init__", lambda self, **kw: seen.append(kw))
    make(extra=1, other="x")
    assert seen == [{"extra": 1, "other": "x"}]


def test_rerank_orders_by_the_service(fake_cohere, chunks, caplog):
    caplog.set_level(logging.INFO)
    r = make()
    caplog.clear()
    out = run(r.rerank(chunks, " which "))
    assert out == [chunks[2], chunks[1], chunks[0]] and out[0] is chunks[2]
    assert [c.score for c in chunks] == [0.5] * 3
    assert r.client.calls == [{"query": " which ", "documents": ["text 0", "text 1", "text 2"], "model": "cohere.rerank-v3-5:0"}]
    assert [x.getMessage() for x in caplog.records] == [
        "Reranking 3 chunks using query: ' which ' with model cohere.rerank-v3-5:0",
        "Successfully reranked 3 chunks, returning 3 results",
    ]


def test_small_lists(fake_cohere, caplog):
    caplog.set_level(logging.INFO)
    r = make()
    caplog.clear()
    empty = []
    out = run(r.rerank(empty, "q"))
    assert out == [] and out is not empty
    one = [Chunk(id="a", content="x")]
    assert run(r.rerank(one, "q")) is one
    assert r.client.calls == []
    assert [x.getMessage() for x in caplog.records] == [
        "No chunks provided for reranking, returning empty list",
        "Only 1 chunk provided, skipping reranking",
    ]


def test_fewer_results_give_a_shorter_list(fake_cohere, chunks):
    fake_cohere.answer = staticmethod(lambda **kw: ranked(1))
    assert run(make().rerank(chunks, "q")) == [chunks[1]]


class Refused(Exception):
    pass


def refuse(**kw):
    raise Refused("AccessDeniedException: not authorized")


FAILURES = {
    "service-error": (refuse, Refused),
    "no-results": (lambda **kw: SimpleNamespace(), AttributeError),
    "no-index": (lambda **kw: SimpleNamespace(results=[SimpleNamespace()]), AttributeError),
    "beyond": (lambda **kw: ranked(0, 3), IndexError),
    "negative": (lambda **kw: ranked(0, -1), IndexError),  # never a pick from the end
    "not-int": (lambda **kw: ranked("1"), TypeError),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failures_fall_back_by_default(fake_cohere, chunks, caplog, case):
    fake_cohere.answer = staticmethod(FAILURES[case][0])
    r = make()
    caplog.clear()
    assert run(r.rerank(chunks, "q")) is chunks
    warnings = [x.getMessage() for x in caplog.records if x.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].startswith("Failed to rerank chunks with Cohere Bedrock: ")
    assert warnings[0].endswith(", falling back to original chunks")


@pytest.mark.parametrize("case", list(FAILURES))
def test_failures_raise_without_fallback(fake_cohere, chunks, caplog, case):
    answer, error = FAILURES[case]
    fake_cohere.answer = staticmethod(answer)
    with pytest.raises(error) as info:
        run(make(fallback_to_original=False).rerank(chunks, "q"))
    errors = [x.getMessage() for x in caplog.records if x.levelno == logging.ERROR]
    assert errors == [f"Failed to rerank chunks with Cohere Bedrock: {info.value}"]


class Halt(BaseException):
    """Not an ordinary error: no failure policy may swallow it."""


@pytest.mark.parametrize(
    "error, fallback, logged",
    [
        (Halt("stop"), True, []),
        (Halt("stop"), False, []),
        (Refused("denied"), False, ["Failed to rerank chunks with Cohere Bedrock: denied"]),
    ],
    ids=["base-exception-with-fallback", "base-exception", "ordinary-error"],
)
def test_the_error_raised_is_the_clients_own(fake_cohere, chunks, caplog, error, fallback, logged):
    def fail(**kw):
        raise error

    fake_cohere.answer = staticmethod(fail)
    r = make(fallback_to_original=fallback)
    caplog.clear()
    with pytest.raises(type(error)) as info:
        run(r.rerank(chunks, "q"))
    assert info.value is error
    assert [x.getMessage() for x in caplog.records if x.levelno >= logging.WARNING] == logged


def test_attributes_are_read_per_call(fake_cohere, chunks):
    r = make()
    r.model_name = "other"
    run(r.rerank(chunks, "q"))
    assert r.client.calls[0]["model"] == "other"


def test_secret_never_leaks(fake_cohere, chunks, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    seen = []
    for answer in (refuse, lambda **kw: ranked(9), lambda **kw: ranked(1, 0)):
        fake_cohere.answer = staticmethod(answer)
        for fallback in (True, False):
            try:
                run(make(fallback_to_original=fallback).rerank(chunks, "q"))
            except Exception as error:
                seen += [str(error), repr(error)]
    try:
        CohereBedrockReranker("m", ACCESS, "   ")
    except RetrievalValueError as error:
        seen += [str(error), repr(error)]
    seen += [x.getMessage() for x in caplog.records]
    assert [t for t in seen if SECRET in t] == []


def chain(error):
    """The error and every error it chains (cause and context), as a traceback shows them."""
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


def quoting(**kw):
    raise ValueError(f"could not sign the request with {SECRET}")


def quoting_behind_another(**kw):
    try:
        quoting()
    except ValueError as error:
        raise RuntimeError("request failed") from error


def quoting_in_a_group(**kw):
    raise ExceptionGroup("request failed", [RuntimeError("retry"), ValueError(f"could not sign the request with {SECRET}")])


@pytest.mark.parametrize(
    "answer, raised",
    [(quoting, ValueError), (quoting_behind_another, RuntimeError), (quoting_in_a_group, ExceptionGroup)],
    ids=["quoting", "behind-another", "in-a-group"],
)
@pytest.mark.parametrize("fallback", [True, False])
def test_a_secret_the_client_quotes_is_masked(fake_cohere, chunks, caplog, answer, raised, fallback):
    """A client error that quotes the secret key: the key is masked in the error (and
    every error it chains or groups) before it is logged or raised; the error stays the client's own."""
    caplog.set_level(logging.DEBUG)
    fake_cohere.answer = staticmethod(answer)
    r = make(fallback_to_original=fallback)
    seen = []
    try:
        assert run(r.rerank(chunks, "q")) is chunks and fallback
    except Exception as error:
        assert not fallback and type(error) is raised
        seen += [text for e in chain(error) for text in (str(e), repr(e))]
        # What a traceback shows of it: the members of a group too.
        seen.append("".join(traceback.format_exception(error)))
        assert "could not sign the request with ***" in seen[-1]
    messages = [x.getMessage() for x in caplog.records]
    assert any("Failed to rerank chunks with Cohere Bedrock" in m for m in messages)
    assert [t for t in seen + messages if SECRET in t] == []
    assert r.secret_access_key == SECRET  # the reranker's own copy is untouched


# --------------------------------------------------------------------------- the real package


def real_cohere_or_skip():
    cohere = pytest.importorskip("cohere", reason="the optional package cohere is not installed here")
    pytest.importorskip("boto3", reason="cohere's Bedrock client needs boto3, which is not installed here")
    return cohere


def test_real_package_against_a_local_bedrock_stand_in(monkeypatch, chunks, caplog):
    """The real client signs and sends the request; a local server answers as Bedrock would."""
    real_cohere_or_skip()
    import cohere.aws_client

    from rerank_server import ThreadedServer, json_reply

    caplog.set_level(logging.DEBUG)
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    answer = {"id": "r1", "results": [{"index": 2, "relevance_score": 0.9}, {"index": 0, "relevance_score": 0.1}]}
    with ThreadedServer(json_reply(answer)) as server:
        # The client builds the Bedrock address itself: point it at the local stand-in.
        monkeypatch.setattr(
            cohere.aws_client, "get_url", lambda *, platform, aws_region, model, stream: server.url(f"/model/{model}/invoke")
        )
        r = CohereBedrockReranker("cohere.rerank-v3-5:0", ACCESS, SECRET, fallback_to_original=False)
        assert type(r.client).__name__ == "BedrockClientV2"
        out = run(r.rerank(chunks, "which"))
        assert out == [chunks[2], chunks[0]]
        (seen,) = server.requests
        assert seen.path == "/model/cohere.rerank-v3-5:0/invoke"
        assert seen.json()["query"] == "which" and seen.json()["documents"] == ["text 0", "text 1", "text 2"]
        assert seen.headers["Authorization"].startswith("AWS4-HMAC-SHA256 Credential=" + ACCESS)
        assert all(SECRET not in v for v in seen.headers.values()) and SECRET.encode() not in seen.body
    assert all(SECRET not in x.getMessage() for x in caplog.records)


def test_real_package_failure_falls_back(monkeypatch, chunks):
    real_cohere_or_skip()
    import cohere.aws_client

    from rerank_server import ThreadedServer, text_reply

    with ThreadedServer(text_reply('{"message":"The security token included in the request is invalid."}', status=403)) as server:
        monkeypatch.setattr(
            cohere.aws_client, "get_url", lambda *, platform, aws_region, model, stream: server.url("/invoke")
        )
        r = CohereBedrockReranker("cohere.rerank-v3-5:0", ACCESS, SECRET)
        assert run(r.rerank(chunks, "which")) is chunks
        with pytest.raises(Exception) as info:
            run(CohereBedrockReranker("cohere.rerank-v3-5:0", ACCESS, SECRET, fallback_to_original=False).rerank(chunks, "q"))
        assert SECRET not in str(info.value) and SECRET not in repr(info.value)


@pytest.mark.parametrize("fallback", [True, False])
def test_real_package_secret_that_is_not_valid_text_stays_out_of_errors(monkeypatch, chunks, caplog, fallback):
    """A secret read from an environment variable holding a byte that is not UTF-8
    carries a surrogate escape: signing with it fails with an encoding error that
    quotes the whole text it signed, the key included."""
    real_cohere_or_skip()
    import cohere.aws_client

    from rerank_server import ThreadedServer, json_reply

    caplog.set_level(logging.DEBUG)
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    secret = SECRET + "\udcff"
    with ThreadedServer(json_reply({"id": "r1", "results": []})) as server:
        monkeypatch.setattr(
            cohere.aws_client, "get_url", lambda *, platform, aws_region, model, stream: server.url("/invoke")
        )
        r = CohereBedrockReranker("cohere.rerank-v3-5:0", ACCESS, secret, fallback_to_original=fallback)
        seen = []
        try:
            assert run(r.rerank(chunks, "q")) is chunks and fallback
        except Exception as error:
            assert not fallback
            seen += [text for e in chain(error) for text in (str(e), repr(e), repr(getattr(e, "object", None)))]
        assert not server.requests
    seen += [x.getMessage() for x in caplog.records]
    assert [t for t in seen if SECRET in t] == []
