"""Components, results and errors in more than one process.

Hosts fork workers after using the library and send components, results and
errors to other processes by pickling (a ``ProcessPoolExecutor``, a task
queue). Each worker pool is made once per start method and runs a batch of
cases; every result is awaited with a timeout, so a hung child fails the test.
"""

from __future__ import annotations

import asyncio
import concurrent.futures as cf
import copy
import multiprocessing
import pickle
import re

import aiohttp
import pytest
from multidict import CIMultiDict
from yarl import URL

from retriever_fixtures import memory_store
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterOperator
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.exceptions.exceptions import ProviderOverloadedError, ProviderRateLimitError
from vexo_retrieval.chunk_processor import DedupeChunkProcessor
from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalValueError
from vexo_retrieval.filter_extractor import RuleBasedFilterExtractor
from vexo_retrieval.filter_extractor.schema import (
    FieldDescriptor,
    FieldExtractionRule,
    MetadataCatalog,
    RuleBasedFilterConfig,
    VectorRetrieverParams,
)
from vexo_retrieval.reranker import SimilarityReranker, TEIReranker
from vexo_retrieval.reranker import jina_error_extractor as ext
from vexo_retrieval.reranker._legacy_jina_errors import JinaClientError, JinaServerError
from vexo_retrieval.retriever import EnsembleRetriever, FulltextRetriever, VectorRetriever

# Hosts fork with threads of their own running (as this suite's may be): that is the case under test.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")

TIMEOUT = 120  # seconds for one batch in a worker: a hang fails instead of blocking
START_METHODS = ["fork", "spawn"]


@pytest.fixture(scope="module", params=START_METHODS)
def pool(request):
    with cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context(request.param)) as executor:
        yield executor


def jina_error(status: int):
    """What the Jina reranker's retry raises for a failed response of ``status``."""
    url = URL("http://127.0.0.1/v1/rerank")
    # The request record with plain headers, so that the raw error itself pickles.
    raw = aiohttp.ClientResponseError(aiohttp.RequestInfo(url, "POST", CIMultiDict(), url), (), status=status, message="busy")
    return ext.JinaErrorTranslator()(raw)


def error_facts(error: BaseException) -> dict:
    return {
        "type": type(error),
        "code": getattr(error, "code", None),
        "message": str(error),
        "class_name": getattr(error, "class_name", None),
        "debug_info": getattr(error, "debug_info", None),
    }


def raise_jina_error(status: int) -> None:
    raise jina_error(status)


def raise_component_error(case: str) -> None:
    chunks = [Chunk(id="a", content="x"), Chunk(id="b", content="y")]
    calls = {
        "blank query": lambda: TEIReranker("http://127.0.0.1:9/").rerank(chunks, "  "),
        "refused connection": lambda: TEIReranker("http://127.0.0.1:9/").rerank(chunks, "q"),
        "content not text": lambda: SimilarityReranker(HashingEMInvoker()).rerank([Chunk(id="a", content=b"x")], "q"),
    }
    asyncio.run(calls[case]())


JINA_CASES = [(503, ProviderOverloadedError, JinaServerError), (429, ProviderRateLimitError, JinaClientError)]


@pytest.mark.parametrize(
    "copier",
    [copy.copy, copy.deepcopy] + [lambda e, p=p: pickle.loads(pickle.dumps(e, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    ids=["copy", "deepcopy"] + [f"pickle-{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)],
)
@pytest.mark.parametrize(("status", "provider", "legacy"), JINA_CASES)
def test_jina_errors_copy_and_pickle_as_the_same_combined_class(copier, status, provider, legacy):
    error = jina_error(status)
    again = copier(error)
    assert again is not error and error_facts(again) == error_facts(error)
    assert type(again) is ext._get_compat_error(legacy, provider)
    assert isinstance(again, legacy) and isinstance(again, provider)
    assert again.error.status == status


def test_errors_raised_in_a_worker_reach_the_caller_whole(pool):
    """Made anew in a spawned worker, the combined classes come back as the caller's own."""
    cases = [(raise_jina_error, status) for status, _, _ in JINA_CASES] + [
        (raise_component_error, case) for case in ("blank query", "refused connection", "content not text")
    ]
    expected = {}
    for fn, arg in cases:
        with pytest.raises(Exception) as caught:
            fn(arg)
        expected[arg] = error_facts(caught.value)
    assert [expected[s]["type"].__bases__[1] for s, _, _ in JINA_CASES] == [JinaServerError, JinaClientError]
    assert expected["blank query"]["type"] is RetrievalValueError
    assert expected["refused connection"]["type"] is RetrievalRuntimeError
    futures = {arg: pool.submit(fn, arg) for fn, arg in cases}
    for arg, future in futures.items():
        error = future.exception(TIMEOUT)
        assert error is not None and error_facts(error) == expected[arg], arg


def build_components():
    """Components of several kinds over a real store, each with the call that uses it."""
    store = memory_store()
    chunks = [Chunk(id="a", content="cats purr"), Chunk(id="b", content="whales sing in the ocean")]
    rules = RuleBasedFilterConfig(
        query=re.compile(r"q: (.*)"),
        query_filter={
            "year": FieldExtractionRule(rule=re.compile(r"year (?P<value>\d{4})"), operator=FilterOperator.GTE),
            "dept": FieldExtractionRule(rule=r"dept=(\w+)", operator=FilterOperator.EQ),
        },
    )
    catalog = MetadataCatalog(fields=[FieldDescriptor(name="year", python_type=int), FieldDescriptor(name="dept", python_type=str)])
    return [
        (VectorRetriever(store), "retrieve", ("ocean",)),
        (EnsembleRetriever([VectorRetriever(store), FulltextRetriever(store)]), "retrieve", (["cats", "moon"],)),
        (SimilarityReranker(HashingEMInvoker()), "rerank", (chunks, "whales")),
        (DedupeChunkProcessor(), "process_chunks", (chunks,)),
        (RuleBasedFilterExtractor(rules, catalog, VectorRetrieverParams), "extract", ("q: cats year 2020 dept=eng",)),
    ]


def plain(value):
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, Chunk):
        return (value.id, value.content, value.score)
    return value.model_dump(mode="json")


def use_components(components) -> list:
    """Each component's answer, under a new event loop per call."""
    return [plain(asyncio.run(getattr(c, method)(*args))) for c, method, args in components]


def test_components_used_here_serve_the_same_in_a_worker(pool):
    """Used first here (their caches warm), then sent to a worker: forked with
    them, or pickled into a spawned one."""
    components = build_components()
    here = use_components(components)
    assert pool.submit(use_components, components).result(TIMEOUT) == here
    assert use_components(components) == here
