"""The Jina error translation: provider errors that are also legacy Jina errors."""

from __future__ import annotations

import asyncio

import aiohttp
import pytest

from vexo_inference.exceptions.exceptions import (
    BaseInvokerError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from vexo_inference.exceptions.extractor_strategy.jina_strategy import (
    HTTP_SERVER_ERROR_MAX,
    HTTP_SERVER_ERROR_MIN,
    JinaExtractionStrategy,
)
from vexo_retrieval.exceptions import RetrievalRuntimeError
from vexo_retrieval.reranker import _legacy_jina_errors as legacy
from vexo_retrieval.reranker import jina_error_extractor as ext
from vexo_retrieval.reranker._legacy_jina_errors import JinaAPIError, JinaClientError, JinaServerError

MODULE = "vexo_retrieval.reranker.jina_error_extractor"


def response_error(status, message="busy", cls=aiohttp.ClientResponseError):
    from multidict import CIMultiDict, CIMultiDictProxy
    from yarl import URL

    url = URL("http://127.0.0.1/v1/rerank")
    info = aiohttp.RequestInfo(url, "POST", CIMultiDictProxy(CIMultiDict()), url)
    return cls(info, (), status=status, message=message)


def test_legacy_classes():
    assert JinaAPIError.__bases__ == (RuntimeError,)
    assert JinaServerError.__bases__ == (JinaAPIError,)
    assert JinaClientError.__bases__ == (JinaAPIError,)
    assert all(c.__module__ == "vexo_retrieval.reranker._legacy_jina_errors" for c in (JinaAPIError, JinaServerError, JinaClientError))
    assert "BaseInvokerError" in JinaAPIError.__doc__
    assert "ProviderInternalError" in JinaServerError.__doc__ and "ProviderAuthError" in JinaClientError.__doc__
    e = JinaServerError("a", 1)
    assert e.args == ("a", 1) and str(e) == str(RuntimeError("a", 1))
    assert not hasattr(legacy, "__all__") and not hasattr(ext, "__all__")


def test_translator_shape():
    t = ext.JinaErrorTranslator()
    assert t._class_name == "JinaReranker"
    assert type(t._strategy) is ext.JinaCompatExtractionStrategy
    assert ext.JinaCompatExtractionStrategy.__bases__ == (JinaExtractionStrategy,)
    assert ext.JinaCompatExtractionStrategy.default_error_factory is InvokerRuntimeError
    assert "_build_error" in ext.JinaCompatExtractionStrategy.__dict__
    assert "parse" not in ext.JinaCompatExtractionStrategy.__dict__
    assert ext.JinaErrorTranslator("X")._class_name == "X"
    assert ext.JinaErrorTranslator(class_name="Y")._class_name == "Y"
    assert ext.JinaErrorTranslator("a")._strategy is not ext.JinaErrorTranslator("a")._strategy


def test_server_error_is_combined_with_the_server_class():
    raw = response_error(503, "busy")
    err = ext.JinaErrorTranslator()(raw)
    cls = type(err)
    assert cls.__name__ == "JinaProviderOverloadedError"
    assert cls.__bases__ == (ProviderOverloadedError, JinaServerError)
    assert cls.__module__ == MODULE
    for base in (ProviderOverloadedError, BaseInvokerError, JinaServerError, JinaAPIError, RuntimeError):
        assert isinstance(err, base)
    assert err.message == "Jina API returned status [503]: busy"
    assert err.debug_info["status_code"] == 503 and err.debug_info["response_detail"] == "busy"
    assert err.error is raw and err.class_name == "JinaReranker"


@pytest.mark.parametrize(
    "status, provider, legacy_cls",
    [
        (404, ModelNotFoundError, JinaClientError),
        (429, ProviderRateLimitError, JinaClientError),
        (401, ProviderAuthError, JinaClientError),
        (418, InvokerRuntimeError, JinaClientError),
        (507, InvokerRuntimeError, JinaServerError),
        (HTTP_SERVER_ERROR_MIN, None, JinaServerError),
        (HTTP_SERVER_ERROR_MAX, InvokerRuntimeError, JinaClientError),
        (302, InvokerRuntimeError, JinaClientError),
    ],
)
def test_status_decides_both_families(status, provider, legacy_cls):
    err = ext.JinaErrorTranslator()(response_error(status))
    assert isinstance(err, legacy_cls)
    other = JinaServerError if legacy_cls is JinaClientError else JinaClientError
    assert not isinstance(err, other)
    if provider is not None:
        assert type(err).__bases__ == (provider, legacy_cls)
    assert err.message == f"Jina API returned status [{status}]: busy"


def test_combined_classes_are_cached_once_per_pair():
    t = ext.JinaErrorTranslator()
    first = type(t(response_error(429)))
    assert type(ext.JinaErrorTranslator()(response_error(429))) is first
    assert ext._COMPAT_ERRORS[(JinaClientError, ProviderRateLimitError)] is first
    assert ext._get_compat_error(JinaClientError, ProviderRateLimitError) is first
    made = ext._get_compat_error(JinaServerError, ProviderRateLimitError)
    assert made is not first and made.__name__ == "JinaProviderRateLimitError"
    assert [k for k in ext._COMPAT_ERRORS if k[1] is ProviderRateLimitError] == [
        (JinaClientError, ProviderRateLimitError),
        (JinaServerError, ProviderRateLimitError),
    ]



def test_threads_making_one_pair_at_once_share_its_class():
    """Two threads (each under its own event loop, say) meet a new pair together:
    making the class runs host code, where the other thread can store the pair first."""
    import threading

    meet = threading.Barrier(2, timeout=30)

    class Slow(BaseInvokerError):
        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            try:
                meet.wait()  # both threads are making the class now
            except threading.BrokenBarrierError:
                pass

    got = []
    threads = [threading.Thread(target=lambda: got.append(ext._get_compat_error(JinaServerError, Slow))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 2 and got[0] is got[1] is ext._COMPAT_ERRORS[(JinaServerError, Slow)]

@pytest.mark.parametrize(
    "error",
    [
        response_error(200, cls=aiohttp.ContentTypeError),
        aiohttp.ClientConnectionError("refused"),
        TimeoutError(),
        RetrievalRuntimeError("ours"),
        KeyError("x"),
    ],
    ids=["content-type-200", "connection", "timeout", "library", "key"],
)
def test_other_errors_pass_as_the_same_object(error):
    assert ext.JinaErrorTranslator()(error) is error


def test_content_type_error_on_a_failed_status_is_translated():
    err = ext.JinaErrorTranslator()(response_error(502, "bad gateway", cls=aiohttp.ContentTypeError))
    assert isinstance(err, JinaServerError) and isinstance(err, ProviderOverloadedError)


def test_missing_status_and_message_still_make_a_client_error():
    class Bare(aiohttp.ClientResponseError):
        def __init__(self):
            pass

    raw = Bare()
    raw.status = None
    err = ext.JinaCompatExtractionStrategy()._build_error(ProviderAuthError, raw, "C", {"k": 1})
    assert isinstance(err, JinaClientError) and isinstance(err, ProviderAuthError)
    assert err.message == "Jina API returned status [None]: "
    assert err.debug_info["k"] == 1 and err.debug_info["status_code"] is None
    assert err.debug_info["response_detail"] == ""


def test_given_debug_info_is_not_changed():
    given = {"status_code": "old", "a": 1}
    err = ext.JinaCompatExtractionStrategy()._build_error(ProviderAuthError, response_error(401, "no"), "C", given)
    assert given == {"status_code": "old", "a": 1}
    assert err.debug_info["status_code"] == 401 and err.debug_info["a"] == 1


def test_catching_by_either_family():
    errors = [ext.JinaErrorTranslator()(response_error(s)) for s in (400, 401, 404, 429, 500, 503)]
    assert all(isinstance(e, JinaAPIError) and isinstance(e, RuntimeError) for e in errors)
    assert [isinstance(e, JinaServerError) for e in errors] == [False] * 4 + [True] * 2


def test_real_client_error_is_translated():
    """A ClientResponseError made from a real response of a local server."""
    from rerank_server import RerankServer, text_reply

    async def scenario():
        async with RerankServer(text_reply("bad key", status=401)) as server:
            async with aiohttp.ClientSession() as s, s.post(server.url("/")) as resp:
                return aiohttp.ClientResponseError(resp.request_info, resp.history, status=resp.status, message=await resp.text())

    err = ext.JinaErrorTranslator()(asyncio.run(scenario()))
    assert isinstance(err, ProviderAuthError) and isinstance(err, JinaClientError)
    assert err.message == "Jina API returned status [401]: bad key"
