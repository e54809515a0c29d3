"""The PII-aware retriever (module pii_aware_retriever of vexo_retrieval.retriever): construction, the
semantic-only and hybrid paths, fusion, cut and threshold, restoration, structured logs, failures."""

from __future__ import annotations

import asyncio
import inspect
import logging
import math
import random
import typing
from decimal import Decimal
from operator import itemgetter

import numpy as np
import pytest

from conftest import untyped
from fusion_reference import normalised, oracle_wrr
from retriever_fixtures import WEIGHTS_OF_EVERY_TYPE, ScriptedStore, ids, memory_store
from vexo_core.schema import Chunk
from vexo_core.schema.component import is_main
from vexo_datastore.core.filters import and_, any_, eq
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store import InMemoryDataStore
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.retriever import PIIAwareRetriever, pii_aware_retriever
from vexo_retrieval.retriever.datastore_chunk_retriever import DatastoreChunkRetriever
from vexo_retrieval.retriever.pii_resolver import AnonymizationResult, MetadataPIIResolver
from vexo_retrieval.retriever.pii_resolver.base import BasePIIResolver

LOGGER = "PIIAwareRetriever"
STARTED = "Starting PII-aware retrieval"
SEMANTIC = "Completed PII-aware retrieval (semantic-only)"
HYBRID = "Completed PII-aware retrieval (hybrid)"
MALFORMED = "Malformed pii_map detected during de-anonymization; returning chunk unchanged."
FIELDS = ("top_k", "is_masked", "has_pii_map", "retrieved_count", "pii_entities_detected", "chunk_id", "error_type", "error")


def run(coro):
    return asyncio.run(coro)


def chunk(id, score=None, content=None, chunk_map=None, entities=None):
    metadata = {}
    if entities is not None:
        metadata["entities"] = entities
    if chunk_map is not None:
        metadata["pii_map"] = chunk_map
    return Chunk(id=id, content=content or f"text of {id}", metadata=metadata, score=score)


class Recording(BasePIIResolver):
    """A host resolver: names the map's entities (or the given ones), restores by upper-casing, records calls."""

    def __init__(self, entities=None, fail_for=()):
        self.entities = entities
        self.fail_for = set(fail_for)
        self.queries = []

    async def process_query(self, query, pii_map, is_masked=False):
        self.queries.append((query, pii_map, is_masked))
        entities = list(pii_map) if self.entities is None else list(self.entities)
        return AnonymizationResult(f"masked:{query}", entities)

    async def deanonymize_chunk(self, chunk):
        await asyncio.sleep(0)
        if chunk.id in self.fail_for:
            raise KeyError("<P1>")
        return chunk.model_copy(update={"content": chunk.content.upper()})


def two_lists(filtered, semantic):
    """A store answer: the filtered list to a search with an entity filter, the semantic list otherwise."""

    def answer(call):
        filters = call.kwargs.get("filters")
        entity_filtered = filters is not None and "entities" in repr(filters)
        return list(filtered if entity_filtered else semantic)

    return answer


@pytest.fixture
def records():
    """The records of the retriever's logger, with their structured fields."""
    found = []

    class Keep(logging.Handler):
        def emit(self, record):
            found.append(record)

    handler = Keep(level=logging.DEBUG)
    logger = logging.getLogger(LOGGER)
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield found
    logger.removeHandler(handler)
    logger.setLevel(old_level)


def fields(record):
    return {k: getattr(record, k) for k in FIELDS if hasattr(record, k)}


class TestConstruction:
    def test_attributes_and_defaults(self):
        store, resolver = ScriptedStore(), MetadataPIIResolver()
        retriever = PIIAwareRetriever(store, resolver)
        assert retriever.data_store is store and retriever.pii_resolver is resolver
        assert retriever.weights == [0.2, 0.8] and retriever.weights is not pii_aware_retriever.DEFAULT_WEIGHTS
        assert (retriever.rank_constant, retriever.min_candidate) == (60, 1)
        assert retriever.metadata_entities_field == "metadata.entities"
        assert retriever._logger.name == LOGGER
        assert isinstance(retriever, DatastoreChunkRetriever)
        positional = PIIAwareRetriever(store, resolver, [1, 1], 10, 3, "meta.people")
        assert (positional.weights, positional.rank_constant, positional.min_candidate) == ([0.5, 0.5], 10, 3)
        assert positional.metadata_entities_field == "meta.people"

    def test_unequal_weights_are_normalised_with_one_warning(self, records):
        retriever = PIIAwareRetriever(ScriptedStore(), MetadataPIIResolver(), weights=[1, 3])
        assert retriever.weights == [0.25, 0.75]
        assert [r.getMessage() for r in records] == ["Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."]
        assert records[0].levelno == logging.WARNING

    @pytest.mark.parametrize("weights", list(WEIGHTS_OF_EVERY_TYPE.values()), ids=list(WEIGHTS_OF_EVERY_TYPE))
    def test_weights_of_every_number_type_are_scaled_as_floats(self, weights):
        retriever = PIIAwareRetriever(ScriptedStore(), MetadataPIIResolver(), weights=weights)
        expected = normalised(weights)
        assert retriever.weights == expected and retriever.weights is not weights
        if expected is not weights:
            assert all(type(w) is float for w in retriever.weights)
            assert math.isclose(sum(retriever.weights), 1.0, rel_tol=1e-09)

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"data_store": object()}, RetrievalTypeError, "The data store is invalid. Pass a valid data store and retry."),
            (
                {"data_store": ScriptedStore(capabilities=("fulltext", "hybrid"))},
                RetrievalValueError,
                "`data_store` must have vector capability registered. Registered capabilities: ['fulltext', 'hybrid']. "
                "Use a data store that supports the required capability and retry.",
            ),
            ({"pii_resolver": object()}, RetrievalValueError, "The PII resolver is invalid. Pass a valid PII resolver and retry."),
            ({"weights": [0.5]}, RetrievalValueError, None),
            ({"weights": [0.5, 0.3, 0.2]}, RetrievalValueError, None),
            ({"weights": [0, 1]}, RetrievalValueError, None),
            ({"weights": [math.nan, 1]}, RetrievalValueError, None),
            ({"weights": [math.inf, 1]}, RetrievalValueError, None),
            (
                {"weights": [Decimal("1e-400"), 1]},
                RetrievalValueError,
                "All `weights` must be positive numbers. Replace non-positive weights and retry.",
            ),
            ({"rank_constant": 0}, RetrievalValueError, None),
            ({"min_candidate": 0}, RetrievalValueError, None),
        ],
    )
    def test_refused(self, kwargs, error, message):
        args = {"data_store": ScriptedStore(), "pii_resolver": MetadataPIIResolver(), **kwargs}
        with pytest.raises(error) as info:
            PIIAwareRetriever(**args)
        if message is not None:
            assert str(info.value) == message

    def test_a_look_alike_resolver_is_a_value_error_not_a_type_error(self):
        class LookAlike:
            async def process_query(self, query, pii_map, is_masked=False): ...

            async def deanonymize_chunk(self, chunk): ...

        with pytest.raises(RetrievalValueError) as info:
            PIIAwareRetriever(ScriptedStore(), LookAlike())
        assert not isinstance(info.value, TypeError)


class TestSurface:
    def test_package_export_and_signatures(self):
        import vexo_retrieval.retriever as package

        assert package.PIIAwareRetriever is PIIAwareRetriever and "PIIAwareRetriever" in package.__all__
        assert untyped(PIIAwareRetriever.__init__) == (
            "(self, data_store, pii_resolver, weights=None, rank_constant=60, min_candidate=1,"
            " metadata_entities_field='metadata.entities')"
        )
        shape = "(self, query=None, query_filter=None, top_k=None, threshold=None, pii_map=None, is_masked=False, **kwargs)"
        assert untyped(PIIAwareRetriever.retrieve) == untyped(PIIAwareRetriever._retrieve_single) == shape
        assert untyped(PIIAwareRetriever._hybrid_search) == (
            "(self, anonymized_query, query_filter, merged_filter, top_k, per_search_k, threshold, is_masked,"
            " pii_entities, **kwargs)"
        )
        hints = typing.get_type_hints(PIIAwareRetriever.retrieve)
        assert hints["pii_map"] == dict[str, str] | None and hints["return"] == list[Chunk] | list[list[Chunk]]
        overloads = typing.get_overloads(PIIAwareRetriever.retrieve)
        assert [typing.get_type_hints(o)["query"] for o in overloads] == [str, list[str], type(None)]
        assert [typing.get_type_hints(o)["return"] for o in overloads] == [list[Chunk], list[list[Chunk]], list[Chunk]]
        assert not is_main(PIIAwareRetriever.retrieve)
        for name in ("retrieve", "_retrieve_single", "_semantic_only_search", "_hybrid_search", "_deanonymize_chunks", "_resolve_pii"):
            assert inspect.iscoroutinefunction(getattr(PIIAwareRetriever, name)), name
        for name in ("_merge_entity_filter", "_create_entity_filter", "weighted_reciprocal_rank"):
            assert not inspect.iscoroutinefunction(getattr(PIIAwareRetriever, name)), name


class TestSemanticOnlyPath:
    @pytest.mark.parametrize("pii_map", [None, {}])
    def test_no_entity_gives_one_search_with_the_callers_filter(self, pii_map, records):
        store = ScriptedStore([chunk("a", 0.9), chunk("b", 0.5)])
        resolver = Recording()
        caller_filter = eq("metadata.topic", "hr")
        got = run(PIIAwareRetriever(store, resolver).retrieve("who", query_filter=caller_filter, top_k=4, pii_map=pii_map))
        assert resolver.queries == [("who", {}, False)]
        assert [c.kwargs for c in store.calls] == [
            {"query": "masked:who", "filters": caller_filter, "options": QueryOptions(limit=4)}
        ]
        assert [c.content for c in got] == ["TEXT OF A", "TEXT OF B"]
        assert [(r.getMessage(), fields(r)) for r in records] == [
            (STARTED, {"top_k": 4, "is_masked": False, "has_pii_map": False}),
            (SEMANTIC, {"retrieved_count": 2, "pii_entities_detected": 0, "is_masked": False}),
        ]

    def test_missing_query_and_top_k(self):
        store = ScriptedStore([])
        resolver = Recording()
        assert run(PIIAwareRetriever(store, resolver).retrieve()) == []
        assert resolver.queries == [("", {}, False)]
        assert store.calls[0].kwargs == {"query": "masked:", "filters": None, "options": None}

    def test_threshold_keeps_scored_chunks_in_store_order(self):
        store = ScriptedStore([chunk("a", 0.4), chunk("b", None), chunk("c", 0.8), chunk("d", 0.5)])
        retriever = PIIAwareRetriever(store, Recording())
        assert ids(run(retriever.retrieve("q", threshold=0.5))) == ["c", "d"]
        assert ids(run(retriever.retrieve("q"))) == ["a", "b", "c", "d"]


class TestHybridPath:
    def test_two_searches_one_filtered_by_entities(self):
        store = ScriptedStore(two_lists([], []))
        caller_filter = eq("metadata.topic", "hr")
        retriever = PIIAwareRetriever(store, MetadataPIIResolver())
        run(retriever.retrieve("Ann Lee called", query_filter=caller_filter, top_k=7, pii_map={"Ann Lee": "<P1>"}))
        run(retriever.retrieve("Ann Lee called", pii_map={"Ann Lee": "<P1>"}, namespace="people"))
        entity_filter = any_("metadata.entities", ["Ann Lee"])
        assert [c.kwargs for c in store.calls] == [
            {"query": "<P1> called", "filters": and_(caller_filter, entity_filter), "options": QueryOptions(limit=4)},
            {"query": "<P1> called", "filters": caller_filter, "options": QueryOptions(limit=4)},
            {"query": "<P1> called", "filters": entity_filter, "options": QueryOptions(limit=5), "namespace": "people"},
            {"query": "<P1> called", "filters": None, "options": QueryOptions(limit=5), "namespace": "people"},
        ]

    def test_the_entity_field_is_configurable(self):
        store = ScriptedStore(two_lists([], []))
        run(PIIAwareRetriever(store, MetadataPIIResolver(), metadata_entities_field="meta.who").retrieve("Bo", pii_map={"Bo": "<P>"}))
        assert store.calls[0].kwargs["filters"] == any_("meta.who", ["Bo"])

    @pytest.mark.parametrize(
        "top_k, min_candidate, per_k, returned",
        [
            (None, 1, 5, 10),
            (0, 1, 5, 0),
            (1, 1, 1, 1),
            (2, 1, 1, 2),
            (3, 1, 2, 3),
            (7, 1, 4, 7),
            (10, 1, 5, 10),
            (11, 1, 6, 11),
            (None, 6, 6, 12),
            (0, 6, 6, 0),
            (1, 6, 6, 1),
            (11, 6, 6, 11),
        ],
    )
    def test_per_search_count_and_cut(self, top_k, min_candidate, per_k, returned):
        def answer(call):
            limit = call.kwargs["options"].limit
            prefix = "f" if call.kwargs["filters"] is not None else "s"
            return [chunk(f"{prefix}{i}", 1.0 - i / 100) for i in range(limit)]

        store = ScriptedStore(answer)
        retriever = PIIAwareRetriever(store, Recording(), min_candidate=min_candidate)
        got = run(retriever.retrieve("q", top_k=top_k, pii_map={"Ann": "<P>"}))
        assert [c.kwargs["options"] for c in store.calls] == [QueryOptions(limit=per_k)] * 2
        assert len(got) == returned

    def test_fusion_example_keeps_the_filtered_object_and_its_score(self):
        d1f, d2, d3, d1s = chunk("d1", 0.3), chunk("d2", 0.9), chunk("d3", 0.7), chunk("d1", 0.95)
        store = ScriptedStore(two_lists([d1f, d2], [d3, d1s]))
        retriever = PIIAwareRetriever(store, Recording())
        got = run(retriever.retrieve("q", pii_map={"Ann": "<P>"}))
        assert [(c.id, c.score) for c in got] == [("d1", 0.3), ("d3", 0.7), ("d2", 0.9)]
        fused = retriever.weighted_reciprocal_rank([[d1f, d2], [d3, d1s]])
        assert [c.id for c in fused] == ["d1", "d3", "d2"] and fused[0] is d1f
        assert [c.score for c in (d1f, d2, d3, d1s)] == [0.3, 0.9, 0.7, 0.95]
        # d1: 0.2/61 + 0.8/62, d3: 0.8/61, d2: 0.2/62
        assert 0.2 / 61 + 0.8 / 62 > 0.8 / 61 > 0.2 / 62

    def test_equal_fused_scores_keep_first_occurrence(self):
        store = ScriptedStore(two_lists([chunk("d1", 0.1)], [chunk("d2", 0.2)]))
        got = run(PIIAwareRetriever(store, Recording(), weights=[0.5, 0.5]).retrieve("q", pii_map={"A": "<P>"}))
        assert ids(got) == ["d1", "d2"]

    @pytest.mark.parametrize(
        "weights",
        [[0.5, 0.5], [np.float32(3e38)] * 2, [np.float16(40000)] * 2, [np.longdouble(2)] * 2],
        ids=["floats", "float32-sum-overflows", "float16-sum-overflows", "longdouble"],
    )
    def test_equal_weights_of_any_type_fuse_alike(self, weights):
        """b, second in the filtered list and first in the other, leads only when both lists weigh."""
        store = ScriptedStore(two_lists([chunk("a", 0.1), chunk("b", 0.2)], [chunk("b", 0.3), chunk("c", 0.4)]))
        got = run(PIIAwareRetriever(store, Recording(), weights=weights).retrieve("q", pii_map={"A": "<P>"}))
        assert ids(got) == ["b", "a", "c"]

    def test_threshold_compares_each_chunks_own_score_after_the_cut(self):
        store = ScriptedStore(two_lists([chunk("a", 0.85), chunk("b", None)], [chunk("c", 0.5), chunk("d", 0.9)]))
        retriever = PIIAwareRetriever(store, Recording())
        # Fused: c (0.8/61), d (0.8/62), a (0.2/61), b (0.2/62), every fused score far below 0.8.
        assert ids(run(retriever.retrieve("q", pii_map={"A": "<P>"}))) == ["c", "d", "a", "b"]
        assert ids(run(retriever.retrieve("q", threshold=0.8, pii_map={"A": "<P>"}))) == ["d", "a"]
        assert ids(run(retriever.retrieve("q", top_k=2, threshold=0.8, pii_map={"A": "<P>"}))) == ["d"]

    def test_a_masked_query_still_takes_the_hybrid_path(self, records):
        store = ScriptedStore(two_lists([chunk("a", 0.5)], [chunk("a", 0.5)]))
        resolver = MetadataPIIResolver()
        got = run(PIIAwareRetriever(store, resolver).retrieve("<P1> called", pii_map={"Ann Lee": "<P1>"}, is_masked=True, top_k=3))
        assert [c.kwargs["query"] for c in store.calls] == ["<P1> called"] * 2
        assert ids(got) == ["a"]
        assert [(r.getMessage(), fields(r)) for r in records] == [
            (STARTED, {"top_k": 3, "is_masked": True, "has_pii_map": True}),
            (HYBRID, {"retrieved_count": 1, "pii_entities_detected": 1, "is_masked": True}),
        ]

    def test_the_searches_run_together(self):
        both_started = asyncio.Event()
        started = []

        async def answer(call):
            started.append(call)
            if len(started) == 2:
                both_started.set()
            await asyncio.wait_for(both_started.wait(), 2)
            return []

        assert run(PIIAwareRetriever(ScriptedStore(answer), Recording()).retrieve("q", pii_map={"A": "<P>"})) == []

    def test_overriding_the_public_fusion_does_not_change_retrieval(self):
        class Other(PIIAwareRetriever):
            def weighted_reciprocal_rank(self, doc_lists):
                raise AssertionError("not used by retrieval")

        store = ScriptedStore(two_lists([chunk("a", 0.5)], [chunk("b", 0.5)]))
        assert ids(run(Other(store, Recording()).retrieve("q", pii_map={"A": "<P>"}))) == ["b", "a"]

    def test_protected_hooks_are_looked_up_on_the_instance(self):
        class Narrow(PIIAwareRetriever):
            def _create_entity_filter(self, pii_entities):
                return eq("metadata.owner", pii_entities[0])

        store = ScriptedStore(two_lists([], []))
        run(Narrow(store, Recording()).retrieve("q", pii_map={"Ann": "<P>"}))
        assert store.calls[0].kwargs["filters"] == eq("metadata.owner", "Ann")


class TestRestoration:
    @pytest.mark.parametrize("resolver", [Recording(fail_for={"c1"}), MetadataPIIResolver()], ids=["host", "metadata"])
    def test_a_failure_stays_with_its_chunk(self, resolver, records):
        chunks = [
            chunk("c0", 0.9, "<P1> one", {"<P1>": "Ann"}),
            chunk("c1", 0.8, "<P1> two", {"<P1>": 5}),
            chunk("c2", 0.7, "<P1> three", {"<P1>": "Bo"}),
        ]
        store = ScriptedStore(chunks)
        got = run(PIIAwareRetriever(store, resolver).retrieve("q"))
        assert ids(got) == ["c0", "c1", "c2"] and got[1] is store.answer[1]
        assert got[0] is not chunks[0] and got[2] is not chunks[2]
        assert [c.score for c in got] == [0.9, 0.8, 0.7]
        warnings = [r for r in records if r.levelno == logging.WARNING]
        assert [(r.getMessage(), fields(r)["chunk_id"]) for r in warnings] == [(MALFORMED, "c1")]
        error_type = "KeyError" if isinstance(resolver, Recording) else "TypeError"
        assert fields(warnings[0])["error_type"] == error_type and fields(warnings[0])["error"]
        for record in records:
            assert not {"Ann", "Bo", "one", "two", "three"} & set(f"{record.getMessage()} {fields(record)}".split())

    @pytest.mark.parametrize("error", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
    def test_cancellation_and_exit_signals_are_not_caught(self, error):
        class Failing(Recording):
            async def deanonymize_chunk(self, chunk):
                raise error()

        with pytest.raises(error):
            run(PIIAwareRetriever(ScriptedStore([chunk("a")]), Failing()).retrieve("q"))

    def test_a_synchronous_failure_or_a_result_that_is_not_awaitable_is_confined_too(self, records):
        class Odd(BasePIIResolver):
            async def process_query(self, query, pii_map, is_masked=False):
                return AnonymizationResult(query, [])

            def deanonymize_chunk(self, chunk):
                if chunk.id == "a":
                    raise ValueError("bad map")
                return chunk

        got = run(PIIAwareRetriever(ScriptedStore([chunk("a"), chunk("b")]), Odd()).retrieve("q"))
        assert ids(got) == ["a", "b"]
        assert [fields(r)["error_type"] for r in records if r.levelno == logging.WARNING] == ["ValueError", "TypeError"]

    def test_restorations_run_together(self):
        gate = asyncio.Event()
        waiting = []

        class Rendezvous(Recording):
            async def deanonymize_chunk(self, chunk):
                waiting.append(chunk.id)
                if len(waiting) == 3:
                    gate.set()
                await asyncio.wait_for(gate.wait(), 2)
                return chunk

        got = run(PIIAwareRetriever(ScriptedStore([chunk("a"), chunk("b"), chunk("c")]), Rendezvous()).retrieve("q"))
        assert ids(got) == ["a", "b", "c"]

    def test_a_chunk_without_a_map_is_returned_as_the_store_gave_it(self):
        plain = chunk("a", 0.5)
        store = ScriptedStore([plain])
        assert run(PIIAwareRetriever(store, MetadataPIIResolver()).retrieve("q"))[0] is plain

    def test_a_restoration_taken_from_another_resolver_acts_as_that_resolver(self):
        resolver, other = MetadataPIIResolver(), MetadataPIIResolver(metadata_field="masks")
        resolver.deanonymize_chunk = other.deanonymize_chunk  # reads the other resolver's field
        masked = Chunk(id="a", content="<P1> wrote", metadata={"masks": {"<P1>": "Ann"}, "pii_map": {"<P1>": "Bo"}})
        assert run(PIIAwareRetriever(ScriptedStore([masked]), resolver).retrieve("q"))[0].content == "Ann wrote"


class TestFailures:
    def test_a_resolver_failure_ends_the_request_before_any_search(self, records):
        class Broken(Recording):
            async def process_query(self, query, pii_map, is_masked=False):
                raise LookupError("resolver down")

        store = ScriptedStore([])
        with pytest.raises(LookupError, match="resolver down"):
            run(PIIAwareRetriever(store, Broken()).retrieve("q", pii_map={"A": "<P>"}))
        assert store.calls == [] and [r.getMessage() for r in records] == [STARTED]

    @pytest.mark.parametrize("pii_map", [None, {"A": "<P>"}], ids=["semantic", "hybrid"])
    def test_a_store_failure_reaches_the_caller_unchanged(self, pii_map, records):
        failure = ConnectionError("store down")

        def answer(call):
            raise failure

        with pytest.raises(ConnectionError) as info:
            run(PIIAwareRetriever(ScriptedStore(answer), Recording()).retrieve("q", pii_map=pii_map))
        assert info.value is failure
        assert [r.getMessage() for r in records] == [STARTED]

    def test_cancelling_a_pending_search_cancels_the_request(self):
        async def scenario():
            entered = asyncio.Event()

            async def answer(call):
                entered.set()
                await asyncio.sleep(10)

            task = asyncio.ensure_future(
                PIIAwareRetriever(ScriptedStore(answer), Recording()).retrieve("q", pii_map={"A": "<P>"})
            )
            await entered.wait()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(scenario())

    @pytest.mark.parametrize(
        "extra, pii_map",
        [({"filters": None}, None), ({"options": None}, {"A": "<P>"}), ({"anonymized_query": "x"}, None),
         ({"pii_entities": []}, {"A": "<P>"}), ({"per_search_k": 1}, {"A": "<P>"}), ({"merged_filter": None}, {"A": "<P>"})],
    )
    def test_an_extra_keyword_repeating_one_of_the_retrievers_is_the_hosts_type_error(self, extra, pii_map):
        with pytest.raises(TypeError, match="multiple values"):
            run(PIIAwareRetriever(ScriptedStore([]), Recording()).retrieve("q", pii_map=pii_map, **extra))

    def test_the_public_fusion_wants_two_lists(self):
        retriever = PIIAwareRetriever(ScriptedStore(), Recording())
        with pytest.raises(RetrievalValueError) as info:
            retriever.weighted_reciprocal_rank([[], [], []])
        assert str(info.value) == (
            "Number of rank lists (3) must equal number of weights (2). Provide one weight per rank list and retry."
        )
        assert retriever.weighted_reciprocal_rank([]) == []


def test_batch_of_queries_resolved_with_one_map():
    store = ScriptedStore(lambda call: [chunk(call.kwargs["query"], 0.5)])
    resolver = Recording(entities=[])
    got = run(PIIAwareRetriever(store, resolver).retrieve(["first", "second"], pii_map={"Ann": "<P>"}, top_k=2))
    assert [ids(x) for x in got] == [["masked:first"], ["masked:second"]]
    assert sorted(resolver.queries) == [("first", {"Ann": "<P>"}, False), ("second", {"Ann": "<P>"}, False)]


def _plain_pii_retrieval(filtered, semantic, entities, weights, rank_constant, min_candidate, top_k, threshold):
    """(limits asked of the store, [(id, score)] returned) by the rules alone; the resolver fails for "b"."""
    if not entities:
        limits, found = [top_k], list(semantic)
    else:
        per_search = max(min_candidate, math.ceil((top_k or 10) / 2))
        limits = [per_search, per_search]
        found, _ = oracle_wrr([filtered, semantic], normalised(weights), rank_constant, key=itemgetter(0))
        if top_k is not None:
            found = found[:top_k]
    if threshold is not None:
        found = [(i, s) for i, s in found if s is not None and s >= threshold]
    return limits, [(i.upper() if i != "b" else i, s) for i, s in found]


@pytest.mark.parametrize("seed", range(3))
def test_retrievals_agree_with_the_plain_rules(seed):
    """Either path, ids in both searches and repeated in one, ties of fused scores, cuts before the threshold,
    a restoration failing for some chunks: the same chunks in the same order, each with its search's score."""
    rng = random.Random(seed)
    pool = ["a", "b", "c", "\u00e9", "\U0001f600"]
    for _ in range(120):
        filtered, semantic = (
            [(rng.choice(pool), rng.choice([None, 0.2, 0.8, 0.9])) for _ in range(rng.randint(0, 5))] for _ in range(2)
        )
        entities = rng.choice([[], ["Ann"], ["Ann", "Bo"]])
        weights = rng.choice([[0.2, 0.8], [1, 3], [0.5, 0.5], [2.5, 0.1]])
        rank_constant, min_candidate = rng.choice([60, 1, 7]), rng.choice([1, 3, 6])
        top_k, threshold = rng.choice([None, 0, 1, 2, 3, 7, 11]), rng.choice([None, 0.8, 0.2])

        def as_chunks(items):
            return [Chunk(id=i, content=i, score=s) for i, s in items]

        store = ScriptedStore(two_lists(as_chunks(filtered), as_chunks(semantic)))
        retriever = PIIAwareRetriever(store, Recording(entities, fail_for=["b"]), weights, rank_constant, min_candidate)
        got = run(retriever.retrieve("q", top_k=top_k, threshold=threshold, pii_map={"Ann": "<P>"}))
        limits, expected = _plain_pii_retrieval(
            filtered, semantic, entities, weights, rank_constant, min_candidate, top_k, threshold
        )
        case = (filtered, semantic, entities, weights, rank_constant, min_candidate, top_k, threshold)
        assert [(c.content, c.score) for c in got] == expected, case
        asked = [c.kwargs["options"] for c in store.calls]
        assert [None if o is None else o.limit for o in asked] == limits, case


def anonymised_store():
    """The in-memory store over anonymised chunks: tokens in the content, the entities and the chunk's own map in its metadata."""
    store = InMemoryDataStore(em_invoker=HashingEMInvoker())
    store.add_chunks_sync(
        [
            chunk("hr-1", content="<PERSON_1> asked for parental leave in March.", chunk_map={"<PERSON_1>": "Ann Lee"}, entities=["Ann Lee"]),
            chunk("hr-2", content="<PERSON_1> moved to the Lisbon office.", chunk_map={"<PERSON_1>": "Ann Lee"}, entities=["Ann Lee"]),
            chunk("hr-3", content="<PERSON_2> asked for parental leave in May.", chunk_map={"<PERSON_2>": "Bo Chen"}, entities=["Bo Chen"]),
            chunk("it-1", content="The printer on floor two needs toner.", chunk_map={}, entities=[]),
        ]
    )
    return store


def test_end_to_end_over_anonymised_chunks(records, caplog):
    store = anonymised_store()
    retriever = PIIAwareRetriever(store, MetadataPIIResolver())
    secret_map = {"Ann Lee": "<PERSON_1>"}
    with caplog.at_level(logging.DEBUG):
        got = run(retriever.retrieve("When did Ann Lee ask for parental leave?", pii_map=secret_map, top_k=3))
    # The store never sees the name; both searches run with the masked query.
    assert [c.kwargs["query"] for c in store.calls] == ["When did <PERSON_1> ask for parental leave?"] * 2
    assert ids(got)[0] == "hr-1" and "hr-1" in ids(got) and "hr-2" in ids(got)
    first = got[0]
    assert first.content == "Ann Lee asked for parental leave in March."
    assert first.score is not None and first.score > 0
    # No personal data and no content in any log line or structured field.
    for record in caplog.records:
        text = record.getMessage() + " " + repr(fields(record))
        for secret in ("Ann", "Lee", "PERSON", "parental", "Bo Chen"):
            assert secret not in text, (secret, text)


def test_a_real_store_with_a_host_resolver_subclass():
    class Initials(BasePIIResolver):
        async def process_query(self, query, pii_map, is_masked=False):
            return AnonymizationResult(query, ["Ann Lee"])

        async def deanonymize_chunk(self, chunk):
            return chunk.model_copy(update={"content": chunk.content.replace("<PERSON_1>", "A. L.")})

    got = run(PIIAwareRetriever(anonymised_store(), Initials()).retrieve("<PERSON_1> leave", top_k=2))
    assert ids(got) and all(c.metadata["entities"] == ["Ann Lee"] for c in got)
    assert all(c.content.startswith("A. L.") for c in got)
