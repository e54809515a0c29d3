"""Every place the library logs, driven under the logging and warning set-ups a
host may have: handlers and filters that raise (ordinary errors, interrupts,
cancellation), a stream that fails, logging switched off, warnings turned into
errors, and user text that looks like a format string. The library's records
must read as a pure-Python component's would, and what a handler raises must
reach the caller as logging would let it from Python code, leaving the
component usable for the next call."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import io
import json
import logging
import socket
import sys
import warnings
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Any, Callable

import pytest
from conftest import Item
from retriever_fixtures import ScriptedStore
from sql_fixtures import BAD, GOOD, fenced, legacy_store, model, sqlite_store
from vexo_core.schema import Chunk
from vexo_inference.lm_invoker.callable_lm_invoker import CallableLMInvoker
from vexo_inference.request_processor import LMRequestProcessor

from vexo_retrieval.exceptions import RetrievalRuntimeError, RetrievalTypeError
from vexo_retrieval.query_transformer import ManyToOneQueryTransformer, OneToManyQueryTransformer, OneToOneQueryTransformer
from vexo_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer
from vexo_retrieval.reranker.jina_reranker import JinaReranker
from vexo_retrieval.reranker.similarity_based_reranker import SimilarityBasedReranker
from vexo_retrieval.reranker.tei_reranker import TEIReranker
from vexo_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor
from vexo_retrieval.retriever import EnsembleRetriever, PIIAwareRetriever
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vexo_retrieval.retriever.graph_retriever.util import clean_cypher_query
from vexo_retrieval.retriever.hierarchical_retriever import (
    HierarchicalRetriever,
    HierarchicalRetrieverConfig,
    LevelConfig,
)
from vexo_retrieval.retriever.nimbrel_retriever import NimbrelWebRetriever
from vexo_retrieval.retriever.parent_document_retriever import ParentDocumentRetriever
from vexo_retrieval.retriever.pii_aware_utils import validate_weights
from vexo_retrieval.retriever.pii_resolver import AnonymizationResult
from vexo_retrieval.retriever.pii_resolver.base import BasePIIResolver
from vexo_retrieval.retriever.sql_retriever import BasicSQLRetriever as LegacySQLRetriever
from vexo_retrieval.schema.media_utils import get_image_metadata, get_media_metadata

# User text that a logger would misread if it were ever taken as the format.
TRAP = "50%s off {0} %(name)s %d {}"
SECRET = "aws_SECRET_5e1f0c"  # must never reach a record


def run(coro):
    return asyncio.run(coro)


class OtherItem(Item):
    pass


class Child:
    """A child retriever answering with `answer`, or raising it."""

    def __init__(self, answer):
        self.answer = answer

    async def retrieve(self, *args, **kwargs):
        await asyncio.sleep(0)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return list(self.answer)


class Resolver(BasePIIResolver):
    """Names the map's entities; restoring a chunk whose id is in `fail_for` fails."""

    def __init__(self, fail_for=()):
        self.fail_for = set(fail_for)

    async def process_query(self, query, pii_map, is_masked=False):
        return AnonymizationResult(query, list(pii_map))

    async def deanonymize_chunk(self, chunk):
        if chunk.id in self.fail_for:
            raise KeyError(TRAP)
        return chunk


class Embedder:
    async def invoke(self, content):
        return [[1.0, 0.0]] * len(content) if isinstance(content, list) else [1.0, 0.0]


@dataclass
class Point:
    """One place that logs: `make()` builds what is needed once and returns the
    call that reaches the log line (it may be called again on the same objects);
    `check(result)` tells that call's normal result."""

    logger: str
    level: int
    message: str  # what the record's getMessage() must give (a prefix when it ends with "...")
    make: Callable[[], Callable[[], Any]]
    check: Callable[[Any], bool] = lambda result: True
    raises: type[BaseException] | None = None  # the error the call normally ends with
    # What an ordinary error raised at the log line becomes, by the component's rule for
    # errors there: "raised" as it is, "wrapped" as the cause of the component's coded
    # error, or handled into a result that this check tells (logged as a failure).
    on_error: str | Callable[[Any], bool] = "raised"


def ensemble_weights():
    return lambda: EnsembleRetriever([Child([Item("a")]), Child([Item("b")])], weights=[2, 2])


def ensemble_mixed():
    ensemble = EnsembleRetriever([Child([Item("a", 1.0)]), Child([OtherItem("b", 1.0)])])
    return lambda: run(ensemble.retrieve("q"))


def ensemble_failed():
    ensemble = EnsembleRetriever([Child(ValueError(TRAP)), Child([Item("b")])])
    return lambda: run(ensemble.retrieve("q"))


def pii_weights():
    logger = logging.getLogger("host.weights")
    return lambda: validate_weights([1, 3], logger=logger)


def pii_restoration():
    chunks = [Chunk(id="a", content="x", score=0.9), Chunk(id="b", content="y", score=0.8)]
    retriever = PIIAwareRetriever(ScriptedStore(lambda call: list(chunks)), Resolver(fail_for={"b"}))
    return lambda: run(retriever.retrieve("q"))


def media(fn):
    return lambda: lambda: fn(Chunk(content="x", metadata={"media": []}))


def nimbrel_empty():
    # An empty query reaches no service: the address is never asked for.
    retriever = NimbrelWebRetriever("memory://nowhere", "tok")
    return lambda: run(retriever.retrieve(""))


def legacy_processor(transformer=OneToOneQueryTransformer):
    def make():
        invoker = CallableLMInvoker(lambda messages: "out")
        legacy = LMRequestProcessor(invoker, user_template="{query}")
        return lambda: transformer(lm_request_processor=legacy)

    return make


def sql_rewritten():
    # The first answer does not parse; the repair model's does.
    transformer = TextToSQLQueryTransformer(lm_invoker=CallableLMInvoker(lambda messages: "SELEC name FROM teas"),
                                            retry_lm_invoker=CallableLMInvoker(lambda messages: GOOD), max_retries=1)
    return lambda: run(transformer.transform(TRAP))


def similarity_based():
    return lambda: SimilarityBasedReranker(Embedder())


def hierarchical():
    level = LevelConfig(name=TRAP, retriever=Child([Chunk(id="a", content="x", score=0.5)]), filter_key="p", top_k=5)
    retriever = HierarchicalRetriever(HierarchicalRetrieverConfig(levels=[level]))
    return lambda: run(retriever.retrieve("q"))


def cypher_not_text():
    return lambda: clean_cypher_query([TRAP])


def extractor_failed():
    class Broken:
        async def process(self, **kwargs):
            raise RuntimeError(TRAP)

    extractor = LMBasedRetrievalParameterExtractor(Broken())
    return lambda: run(extractor.extract_parameters("q"))


def tei_fallback():
    with socket.socket() as s:  # a port nothing listens on once it is closed
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    reranker = TEIReranker(f"http://127.0.0.1:{port}", api_key=TRAP, fallback_to_original=True)
    chunks = [Chunk(id="a", content="x"), Chunk(id="b", content="y")]

    async def go():
        try:
            return await reranker.rerank(chunks, "q")
        finally:
            await reranker.close()

    return lambda: run(go())


class Bedrock:
    """A Bedrock client answering in reverse order, or raising `error`."""

    def __init__(self, error=None):
        self.error = error

    def rerank(self, query, documents, model):
        if self.error is not None:
            raise self.error
        return SimpleNamespace(results=[SimpleNamespace(index=i) for i in reversed(range(len(documents)))])


def cohere(error=None):
    pytest.importorskip("cohere", reason="cohere is not installed")
    from vexo_retrieval.reranker.cohere_bedrock_reranker import CohereBedrockReranker

    def make():
        reranker = CohereBedrockReranker("m", access_key_id="AK", secret_access_key=SECRET, region_name="us-east-1")
        reranker.client = Bedrock(error)  # read at each call
        chunks = [Chunk(id="a", content="x"), Chunk(id="b", content="y")]
        return lambda: run(reranker.rerank(chunks, "q"))

    return make


def sql_corrected():
    retriever = BasicSQLRetriever(sqlite_store(), model(*[fenced(GOOD)] * 20), max_retries=1)
    return lambda: run(retriever.retrieve(BAD))


def legacy_sql_corrected():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        retriever = LegacySQLRetriever(legacy_store(), model(*[fenced(GOOD)] * 20), max_retries=1)
    return lambda: run(retriever.retrieve(BAD))


def jina_made():
    return lambda: JinaReranker(model=TRAP, api_key=SECRET)


def jina_fallback():
    async def answer(payload, headers):
        return {"results": [{"index": 7}]}  # an index the request never had

    reranker = JinaReranker(api_key=SECRET, fallback_to_original=True)
    reranker._call_jina_api = answer  # the service, looked up at each call
    chunks = [Chunk(id="a", content="x"), Chunk(id="b", content="y")]
    return lambda: run(reranker.rerank(chunks, TRAP))


def parent_fetch_bounded():
    # The parent store fills whatever room it is asked for with records of no parent.
    def page(call):
        return [Chunk(id=f"x{i}", content="x") for i in range(call.kwargs["options"].limit)]

    children = [Chunk(id=f"c{i}", content="x", score=0.9, metadata={"parent_chunk": f"P{i}"}) for i in (1, 2)]
    retriever = ParentDocumentRetriever(ScriptedStore(lambda call: list(children), capabilities=["vector"]),
                                        ScriptedStore(page, capabilities=["fulltext"]))
    return lambda: run(retriever.retrieve("q"))


def llama_index_failed():
    pytest.importorskip("llama_index.core", reason="llama-index-core is not installed")
    from llama_index.core.graph_stores import SimplePropertyGraphStore

    from vexo_retrieval.retriever.graph_retriever import LlamaIndexGraphRAGRetriever

    class Failing:
        """A composite retriever whose retrieval fails."""

        async def aretrieve(self, query, **kwargs):
            raise ValueError(TRAP)

    retriever = LlamaIndexGraphRAGRetriever(SimplePropertyGraphStore(), property_graph_retriever=Failing())
    return lambda: run(retriever.retrieve("q"))


def light_rag_unparsed():
    pytest.importorskip("lightrag", reason="lightrag-hku is not installed")
    from vexo_datastore.graph_data_store.light_rag_data_store import BaseLightRAGDataStore

    from vexo_retrieval.retriever.graph_retriever import LightRAGRetriever

    class Store(BaseLightRAGDataStore):
        async def query(self, query, param=None, **kwargs):
            return "-----Entities(KG)-----\n\n```json\n" + json.dumps([{"id": TRAP}]) + "\n```\n"

    retriever = LightRAGRetriever(Store())
    return lambda: run(retriever.retrieve("q", return_type="dict"))


WEIGHTS = "Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."
LEGACY_PROCESSOR = "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead."
POINTS = {
    "ensemble weights": Point("EnsembleRetriever", logging.WARNING, WEIGHTS, ensemble_weights),
    "ensemble mixed types": Point(
        "EnsembleRetriever", logging.WARNING,
        "Retrievers returned different types: ['Item', 'OtherItem']. Fusion will proceed but may produce unexpected "
        "results.", ensemble_mixed, lambda r: len(r) == 2, on_error=lambda r: r == []),
    "ensemble failure": Point("EnsembleRetriever", logging.ERROR, f"Error when performing ensemble retrieval: {TRAP}",
                              ensemble_failed, lambda r: r == []),
    "pii weights": Point("host.weights", logging.WARNING, WEIGHTS, pii_weights, lambda r: r == [0.25, 0.75]),
    "pii restoration": Point("PIIAwareRetriever", logging.WARNING,
                             "Malformed pii_map detected during de-anonymization; returning chunk unchanged.",
                             pii_restoration, lambda r: [c.id for c in r] == ["a", "b"]),
    "media metadata": Point("vexo_retrieval.schema.media_utils", logging.WARNING,
                            "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata "
                            "from vexo_core.schema.chunk instead.", media(get_media_metadata), lambda r: r == []),
    "image metadata": Point("vexo_retrieval.schema.media_utils", logging.WARNING,
                            "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata "
                            "from vexo_core.schema.chunk instead with media_type=MediaType.IMAGE.",
                            media(get_image_metadata), lambda r: r == []),
    "nimbrel empty query": Point("NimbrelWebRetriever", logging.WARNING, "Empty query provided to NimbrelWebRetriever",
                                 nimbrel_empty, lambda r: r == []),
    "legacy processor": Point("OneToOneQueryTransformer", logging.WARNING, LEGACY_PROCESSOR, legacy_processor()),
    "legacy processor one to many": Point("OneToManyQueryTransformer", logging.WARNING, LEGACY_PROCESSOR,
                                          legacy_processor(OneToManyQueryTransformer)),
    "legacy processor many to one": Point("ManyToOneQueryTransformer", logging.WARNING, LEGACY_PROCESSOR,
                                          legacy_processor(ManyToOneQueryTransformer)),
    "sql rewritten": Point("TextToSQLQueryTransformer", logging.DEBUG, "Query validation failed on attempt 1: ...",
                           sql_rewritten, lambda r: r == [GOOD]),
    "similarity based": Point("SimilarityBasedReranker", logging.WARNING,
                              "SimilarityBasedReranker is deprecated; use SimilarityReranker instead. It will be "
                              "removed in v0.8.", similarity_based),
    "hierarchical level": Point("HierarchicalRetriever", logging.INFO,
                                f"[Level '{TRAP}'] unconstrained, constraint_ids=N/A, count=1", hierarchical,
                                lambda r: [c.id for c in r] == ["a"]),
    "tei fallback": Point("TEIReranker", logging.WARNING, "Failed to rerank chunks, falling back to original chunks.",
                          tei_fallback, lambda r: [c.id for c in r] == ["a", "b"]),
    # Logged inside the guarded call: what a handler raises there is a failed call, so the
    # fallback answers it with the input.
    "cohere reranked": Point("CohereBedrockReranker", logging.INFO,
                             "Successfully reranked 2 chunks, returning 2 results", cohere(),
                             lambda r: [c.id for c in r] == ["b", "a"], on_error=lambda r: [c.id for c in r] == ["a", "b"]),
    "cohere fallback": Point("CohereBedrockReranker", logging.WARNING,
                             "Failed to rerank chunks with Cohere Bedrock: refused for ***, falling back to original "
                             "chunks", cohere(PermissionError(f"refused for {SECRET}")),
                             lambda r: [c.id for c in r] == ["a", "b"]),
    "sql attempt failed": Point("BasicSQLRetriever", logging.DEBUG,
                                "Query execution failed on attempt 0: The SQL statement failed: no such column: nam. "
                                "Fix the statement and retry.", sql_corrected,
                                lambda r: list(r["name"]) == ["assam", "sencha", "oolong"]),
    "legacy sql attempt failed": Point("BasicSQLRetriever", logging.DEBUG,
                                       "Query execution failed on attempt 0: The SQL statement failed: no such column: "
                                       "nam. Fix the statement and retry.", legacy_sql_corrected,
                                       lambda r: list(r["name"]) == ["assam", "sencha", "oolong"]),
    "jina made": Point("JinaReranker", logging.INFO, f"Successfully initialized JinaReranker with model {TRAP}",
                       jina_made),
    "jina fallback": Point("JinaReranker", logging.WARNING, "Failed to rerank chunks with Jina API: ...", jina_fallback,
                           lambda r: [c.id for c in r] == ["a", "b"]),
    "parent fetch bounded": Point("ParentDocumentRetriever", logging.WARNING,
                                  "The parent fetch stopped at its bound of 48 records with the store's answer still "
                                  "full; 2 of 2 requested parent ids are missing.", parent_fetch_bounded,
                                  lambda r: [c.id for c in r] == ["c1", "c2"]),
    "llama index failure": Point("vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever",
                                 logging.ERROR, f"Failed to retrieve documents: {TRAP}", llama_index_failed,
                                 lambda r: r == []),
    "light rag section": Point("LightRAGRetriever", logging.WARNING, "Error parsing nodes: ...", light_rag_unparsed,
                               lambda r: r == {"chunks": [], "nodes": [], "edges": []}),
    # The two that hand the logger a %-format of their own, with the user's value as an argument.
    "cypher not text": Point("vexo_retrieval.retriever.graph_retriever.util", logging.ERROR,
                             f"Invalid Cypher input query: [{TRAP!r}]\nError: expected string or bytes-like object, "
                             "got 'list'", cypher_not_text, raises=RetrievalTypeError),
    "extractor failure": Point("LMBasedRetrievalParameterExtractor", logging.ERROR,
                               f"Parameter extraction failed, returning an empty dictionary: RuntimeError: {TRAP}",
                               extractor_failed, lambda r: r == {}, on_error="wrapped"),
}
FORMATS = {"Invalid Cypher input query: %s\nError: %s", "Parameter extraction failed, returning an empty dictionary: %s: %s"}


def outcome(point, call):
    """The call's result, or the error it raised when that is the point's normal ending."""
    if point.raises is None:
        return call()
    with pytest.raises(point.raises):
        call()
    return None


@pytest.fixture(params=list(POINTS))
def point(request):
    return POINTS[request.param]


@pytest.fixture
def logger_of(point):
    """The point's logger, at DEBUG for the test and restored after it."""
    logger = logging.getLogger(point.logger)
    old = logger.level
    logger.setLevel(logging.DEBUG)
    yield logger
    logger.setLevel(old)
    logging.disable(logging.NOTSET)


def matches(point, text):
    return text.startswith(point.message[:-3]) if point.message.endswith("...") else text == point.message


class Keep(logging.Handler):
    """Keeps the point's records (all records at `level` for a bare level), unformatted,
    as a queue handler holds them until a listener formats them."""

    def __init__(self, wanted):
        super().__init__()
        self.wanted, self.records = wanted, []

    def emit(self, record):
        if isinstance(self.wanted, int):
            if record.levelno == self.wanted:
                self.records.append(record)
        elif (record.name, record.levelno) == (self.wanted.logger, self.wanted.level) and matches(
                self.wanted, record.getMessage()):
            self.records.append(record)


@contextlib.contextmanager
def handler(logger, h):
    logger.addHandler(h)
    try:
        yield h
    finally:
        logger.removeHandler(h)


def test_one_record_at_the_level_and_logger_the_component_names(point, logger_of):
    """User text never becomes the format, no secret reaches any record, and a record
    formatted later (as a queue listener does) reads as it did when it was made."""
    call = point.make()
    everything = Keep(logging.NOTSET)
    everything.emit = everything.records.append
    with handler(logger_of, Keep(point)) as kept, handler(logging.getLogger(), everything):
        outcome(point, call)
    [record] = kept.records
    if record.args:
        assert record.msg in FORMATS
    else:
        assert record.getMessage() == record.msg
    for r in everything.records:
        assert SECRET not in f"{r.getMessage()} {r.args!r} {vars(r)!r}"
    at_emit = record.getMessage()
    outcome(point, call)  # the same objects used again
    assert record.getMessage() == at_emit


@pytest.mark.parametrize("raised", [RuntimeError("from the handler"), KeyboardInterrupt(), asyncio.CancelledError()],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("where", ["handler", "filter"])
def test_what_a_handler_or_filter_raises_reaches_the_caller_and_the_next_call_works(point, logger_of, raised, where):
    """As logging lets it from Python code (Handler.handle does not catch what emit or
    a filter raises): the same error at the caller, and nothing left half-done."""

    def refuse(record):
        if (record.name, record.levelno) == (point.logger, point.level) and matches(point, record.getMessage()):
            raise raised
        return True

    call = point.make()
    raising = Keep(point)
    if where == "handler":
        raising.emit = refuse
    else:
        raising.addFilter(refuse)
    with handler(logger_of, raising):
        if callable(point.on_error) and isinstance(raised, Exception):
            assert point.on_error(call())
        elif point.on_error == "wrapped" and isinstance(raised, Exception):
            with pytest.raises(RetrievalRuntimeError) as caught:
                call()
            assert caught.value.__cause__ is raised
        else:
            with pytest.raises(type(raised)) as caught:
                call()
            assert caught.value is raised
    assert point.check(outcome(point, call))


@contextlib.contextmanager
def logging_off():
    logging.disable(logging.CRITICAL)
    try:
        yield
    finally:
        logging.disable(logging.NOTSET)


@contextlib.contextmanager
def warnings_are_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


@contextlib.contextmanager
def a_broken_stream():
    """A stream handler whose stream is closed: logging reports the failure on stderr and goes on."""
    stream = io.StringIO()
    stream.close()
    logger = logging.getLogger()
    broken = logging.StreamHandler(stream)
    old = logging.raiseExceptions
    logging.raiseExceptions = True
    err = io.StringIO()
    try:
        with handler(logger, broken), contextlib.redirect_stderr(err):
            yield
    finally:
        logging.raiseExceptions = old
    assert "--- Logging error ---" in err.getvalue()


@pytest.mark.parametrize("setting", [logging_off, warnings_are_errors, a_broken_stream],
                         ids=["logging disabled", "warnings as errors", "a broken stream"])
def test_host_settings_that_leave_the_result_as_it_is(point, logger_of, setting):
    """The library's warnings are log records, not Python warnings: an error filter
    does not touch them."""
    call = point.make()
    with setting():
        assert point.check(outcome(point, call))


def test_a_level_raised_between_calls_is_honoured_at_the_next_call(point, logger_of):
    call = point.make()
    kept = Keep(point)
    with handler(logger_of, kept):
        logger_of.setLevel(point.level + 1)
        outcome(point, call)
        assert kept.records == []
        logger_of.setLevel(point.level)
        outcome(point, call)
        assert len(kept.records) == 1


def test_a_logger_adapter_in_place_of_the_logger():
    """A host may hand a component an adapter: it is called like the logger, the fields included."""

    class Tagging(logging.LoggerAdapter):
        def process(self, msg, kwargs):
            return f"[host] {msg}", kwargs

    chunks = [Chunk(id="a", content="x", score=0.9)]
    retriever = PIIAwareRetriever(ScriptedStore(lambda call: list(chunks)), Resolver(fail_for={"a"}))
    logger = logging.getLogger("host.adapter")
    retriever._logger = Tagging(logger, {})
    with handler(logger, Keep(logging.WARNING)) as kept:
        logger.setLevel(logging.DEBUG)
        try:
            assert [c.id for c in run(retriever.retrieve("q"))] == ["a"]
        finally:
            logger.setLevel(logging.NOTSET)
    [record] = kept.records
    assert record.getMessage() == "[host] Malformed pii_map detected during de-anonymization; returning chunk unchanged."
    assert (record.chunk_id, record.error_type, record.error) == ("a", "KeyError", repr(TRAP))


# ---------------------------------------------------------------------------
# The Python warnings the library's own coroutines issue, under an error filter:
# as a native coroutine issues them.


async def native(query):
    return [query]


def library_coroutine(query):
    return EnsembleRetriever([Child([Item("a", 1.0)]), Child([Item("b", 0.5)])]).retrieve(query)


@pytest.mark.parametrize("make", [native, library_coroutine], ids=["native", "library"])
def test_an_error_filter_turns_the_coroutine_warnings_into_errors_and_nothing_else(make, monkeypatch):
    # The deprecated three-argument throw: refused before it reaches the coroutine, which still runs.
    coro = make("q")
    with warnings_are_errors(), pytest.raises(DeprecationWarning, match=r"signature of throw\(\) is deprecated"):
        coro.throw(ValueError, ValueError("v"), None)
    assert len(run(coro)) == len(run(make("q")))
    # Dropped before it ran: the warning, now an error, goes where errors of a finaliser go.
    # Garbage an earlier test of this worker left goes first, so only this coroutine is seen.
    gc.collect()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with warnings_are_errors():
        coro = make("q")
        del coro
        gc.collect()
    [seen] = unraisable
    assert type(seen.exc_value) is RuntimeWarning and "was never awaited" in str(seen.exc_value)
