"""Components composed as an application composes them: each one's output fed to
the next, over the stand-in in-memory store with its hashing embedder, scripted
local models and rerank services on 127.0.0.1.

What is checked is the hand-off at each seam: the shapes fit without conversion,
ids, metadata and scores survive or change as each component says, filters and
options that one component produces are what the store applies, and no stage
changes a chunk that another stage still holds.
"""

from __future__ import annotations

import asyncio
import json
import math
import pickle
import random
import re

import pytest

from vexo_core.schema import Chunk
from vexo_datastore.core.filters.matching import matches
from vexo_datastore.core.filters.schema import FilterOperator as Op
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store.in_memory import InMemoryDataStore
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.lm_invoker import CallableLMInvoker
from vexo_inference.schema import LMOutput

from fusion_reference import oracle_wrr
from rerank_server import RerankServer, jina_results, tei_results
from vexo_retrieval.chunk_processor import DedupeChunkProcessor, MergingChunkProcessor
from vexo_retrieval.filter_extractor import (
    FieldDescriptor,
    FieldExtractionRule,
    LMFilterExtractor,
    MetadataCatalog,
    RuleBasedFilterConfig,
    RuleBasedFilterExtractor,
)
from vexo_retrieval.filter_extractor.schema import HybridRetrieverParams, VectorRetrieverParams
from vexo_retrieval.query_transformer import OneToManyQueryTransformer
from vexo_retrieval.reranker import JinaReranker, SimilarityReranker, TEIReranker
from vexo_retrieval.reranker import jina_reranker
from vexo_retrieval.retriever import (
    EnsembleRetriever,
    FulltextRetriever,
    HierarchicalRetriever,
    HybridRetriever,
    ParentDocumentRetriever,
    PIIAwareRetriever,
    VectorRetriever,
)
from vexo_retrieval.retriever.hierarchical_retriever import HierarchicalRetrieverConfig, LevelConfig
from vexo_retrieval.retriever.pii_resolver import MetadataPIIResolver

WORDS = "cat dog ocean whale star moon bread oven river stone tree leaf wind rain snow fire ice sand hill road".split()
DEPARTMENTS = ["HR", "InfoSec", "Sales"]


def run(coro):
    return asyncio.run(coro)


def snapshot(chunks) -> bytes:
    """Everything of the chunks, nested metadata included, to tell whether a stage changed them."""
    return pickle.dumps([(c.id, c.content, c.metadata, c.score) for c in chunks])


@pytest.fixture(scope="module")
def documents():
    """Forty documents of one to six chunks linked as neighbours, and copies of
    some chunks' text under other ids."""
    rng = random.Random(7)
    chunks = []
    for d in range(40):
        n = rng.randint(1, 6)
        for i in range(n):
            metadata = {
                "doc": f"d{d}",
                "department": DEPARTMENTS[d % 3],
                "year": 2015 + d % 10,
                "prev_chunk_id": f"d{d}c{i - 1}" if i else "-",
                "next_chunk_id": f"d{d}c{i + 1}" if i < n - 1 else "-",
            }
            chunks.append(Chunk(id=f"d{d}c{i}", content=" ".join(rng.choice(WORDS) for _ in range(7)), metadata=metadata))
    for k in range(25):
        source = rng.choice(chunks)
        metadata = {"doc": "copies", "department": source.metadata["department"], "year": source.metadata["year"]}
        chunks.append(Chunk(id=f"copy{k}", content=source.content, metadata=metadata))
    return InMemoryDataStore(chunks, em_invoker=HashingEMInvoker())


def expansions(*queries):
    """A one-to-many transformer whose model answers with ``queries``."""
    return OneToManyQueryTransformer(lm_invoker=CallableLMInvoker(lambda messages: LMOutput(texts=list(queries))))


class TestExpandFuseRerankMerge:
    def test_expanded_queries_are_fused_as_each_child_ranks_them(self, documents):
        children = [VectorRetriever(documents), FulltextRetriever(documents), HybridRetriever(documents)]
        weights = [0.5, 0.3, 0.2]
        ensemble = EnsembleRetriever(children, weights=weights)

        async def go():
            queries = await expansions("cat ocean", "moon bread river", "snow fire").transform("winter animals")
            batch = await ensemble.retrieve(queries, top_k=7)
            per_child = math.ceil(7 / 3)
            expected = []
            for query in queries:
                lists = [await child.retrieve(query, top_k=per_child) for child in children]
                ranked, score = oracle_wrr(lists, weights)
                expected.append(([c.id for c in ranked], score))
            return queries, batch, expected

        queries, batch, expected = run(go())
        assert len(batch) == len(queries) == 3
        for got, (order, score) in zip(batch, expected):
            assert [c.id for c in got] == order[:7]
            assert [c.score for c in got] == pytest.approx([score[c.id] for c in got], abs=1e-15)

    @pytest.mark.parametrize(
        "kind, order", [("tei", [3, 0, 5, 1]), ("jina", [4, 2, 0]), ("similarity", None)], ids=["tei", "jina", "similarity"]
    )
    def test_rerankers_hand_back_the_fused_chunks_unchanged(self, documents, kind, order, monkeypatch):
        ensemble = EnsembleRetriever([VectorRetriever(documents), FulltextRetriever(documents)])
        reply = jina_results(*order) if kind == "jina" else tei_results(*(order or [0]))

        async def go():
            chunks = await ensemble.retrieve("cat ocean whale", top_k=10)
            before = snapshot(chunks)
            async with RerankServer(reply) as server:
                if kind == "tei":
                    reranker = TEIReranker(server.url("/"))
                elif kind == "jina":
                    monkeypatch.setattr(jina_reranker, "JINA_RERANK_API_URL", server.url("/v1/rerank"))
                    reranker = JinaReranker(api_key="key")
                else:
                    reranker = SimilarityReranker(HashingEMInvoker())
                try:
                    out = await reranker.rerank(chunks, "cat ocean whale")
                finally:
                    if kind != "similarity":
                        await reranker.close()
            return chunks, before, out

        chunks, before, out = run(go())
        assert len(chunks) >= 6
        assert snapshot(chunks) == before
        if order is not None:
            assert len(out) == len(order) and all(o is chunks[i] for o, i in zip(out, order))
        else:
            assert sorted(map(id, out)) == sorted(map(id, chunks))
        # The fused scores are the ones the chunks carry after reranking.
        assert all(0 < c.score < 1 / 60 for c in out)

    def test_dedupe_then_merging_keeps_every_text_and_each_id_once(self, documents):
        children = [VectorRetriever(documents), FulltextRetriever(documents), HybridRetriever(documents)]

        async def go():
            queries = await expansions("cat dog", "ocean whale star", "bread oven", "tree leaf wind").transform("q")
            batch = await EnsembleRetriever(children, fusion_fn="concat").retrieve(queries, top_k=30)
            flat = [c for ranked in batch for c in ranked]
            before = snapshot(flat)
            deduped = await DedupeChunkProcessor().process_chunks(flat)
            merged = await MergingChunkProcessor().process_chunks(deduped)
            return flat, before, deduped, merged

        flat, before, deduped, merged = run(go())
        assert snapshot(flat) == before
        assert len({c.id for c in deduped}) == len(deduped) and len({c.content for c in deduped}) == len(deduped)
        # A copy under another id comes through dedupe as a record, and merging gives it back.
        assert any("dupes" in c.metadata for c in deduped)
        members = [i for c in merged for i in c.metadata["merged_ids"]]
        assert len(members) == len(set(members))
        recorded = {i for c in deduped for i in c.metadata.get("dupes", {})}
        assert set(members) <= {c.id for c in deduped} | recorded
        text = "\n".join(c.content for c in merged)
        for chunk in flat:
            assert all(word in text for word in chunk.content.split())
        # Each merged chunk is a run of neighbours of one document.
        by_id = {c.id: c for c in flat}
        for chunk in merged:
            ids = [i for i in chunk.metadata["merged_ids"] if i in by_id]
            assert len({by_id[i].metadata["doc"] for i in ids}) == 1
            assert chunk.score is None


CATALOG = MetadataCatalog(
    fields=[
        FieldDescriptor(name="metadata.department", python_type=str, allowed_values=DEPARTMENTS, allowed_operators=[Op.EQ, Op.IN]),
        FieldDescriptor(name="metadata.year", python_type=int, allowed_operators=[Op.EQ, Op.GT, Op.GTE, Op.LT]),
    ]
)

ANSWER = {
    "query": "cat ocean",
    "query_filter": {
        "filters": [
            {"key": "metadata.year", "operator": "gte", "value": 2019},
            {
                "filters": [
                    {"key": "metadata.department", "operator": "in", "value": ["HR", "Sales"]},
                    {"key": "metadata.year", "operator": "eq", "value": 2015},
                ],
                "condition": "or",
            },
        ],
        "condition": "and",
    },
    "query_options": {"limit": 4, "order_by": "metadata.year", "order_desc": True},
    "retriever_params": {"retriever_type": "vector", "top_k": 5, "threshold": 0.05},
}


class TestExtractedFiltersReachTheStore:
    @pytest.fixture(params=["object", "json"])
    def extraction(self, request):
        """What the language-model extractor returns, the model answering with a mapping or with JSON text."""
        if request.param == "object":
            lm = CallableLMInvoker(lambda messages: ANSWER)
        else:
            schema = LMFilterExtractor._build_constrained_request_class(CATALOG, VectorRetrieverParams)
            lm = CallableLMInvoker(lambda messages: json.dumps(ANSWER), response_schema=schema)
        extractor = LMFilterExtractor(lm, CATALOG, VectorRetrieverParams)
        return run(extractor.extract("cat and ocean notes of HR or Sales since 2019, newest four"))

    def test_every_retriever_applies_the_extracted_filter(self, documents, extraction):
        query_filter = extraction.query_filter
        params = extraction.retriever_params.model_dump(exclude={"retriever_type"})
        assert params == {"top_k": 5, "threshold": 0.05}
        hierarchical = HierarchicalRetriever(
            HierarchicalRetrieverConfig(
                levels=[
                    LevelConfig(name="hits", retriever=VectorRetriever(documents), top_k=12, filter_key="id"),
                    LevelConfig(name="same", retriever=FulltextRetriever(documents), top_k=12, filter_key="id", constrain_by="previous"),
                ]
            )
        )
        searches = {
            "vector": VectorRetriever(documents).retrieve(extraction.query, query_filter=query_filter, **params),
            "hybrid": HybridRetriever(documents).retrieve(extraction.query, query_filter=query_filter, top_k=8),
            "ensemble": EnsembleRetriever([VectorRetriever(documents), FulltextRetriever(documents)]).retrieve(
                extraction.query, query_filter=query_filter, top_k=8
            ),
            "hierarchical": hierarchical.retrieve(extraction.query, query_filter=query_filter),
            "pii": PIIAwareRetriever(documents, MetadataPIIResolver()).retrieve(
                extraction.query, query_filter=query_filter, top_k=8, pii_map={"ocean": "<PLACE_1>"}
            ),
        }

        async def go():
            return {name: await search for name, search in searches.items()}

        before = len(documents.calls)
        results = run(go())
        for name, chunks in results.items():
            assert chunks, name
            assert all(matches(query_filter, c) for c in chunks), name
        assert all(c.score >= 0.05 for c in results["vector"]) and len(results["vector"]) <= 5
        # The extracted filter object itself travels to the store, alone or inside a combined filter.
        for call in documents.calls[before:]:
            sent = call.kwargs["filters"]
            assert sent is query_filter or query_filter in getattr(sent, "filters", [])

    def test_fulltext_honours_the_extracted_options(self, documents, extraction):
        chunks = run(FulltextRetriever(documents).retrieve(None, query_filter=extraction.query_filter, options=extraction.query_options))
        years = [c.metadata["year"] for c in chunks]
        assert len(chunks) == 4 and years == sorted(years, reverse=True)
        assert all(matches(extraction.query_filter, c) for c in chunks)
        every = [c for c in documents.get_chunks() if matches(extraction.query_filter, c)]
        assert years[0] == max(c.metadata["year"] for c in every)

    def test_rule_based_result_plugs_into_a_hybrid_search(self, documents):
        config = RuleBasedFilterConfig(
            query=r"about (?P<value>[a-z ]+?) (?:in|from)\b",
            query_filter={
                "metadata.department": FieldExtractionRule(rule=r"\bin (HR|InfoSec|Sales)\b", operator=Op.IN),
                "metadata.year": FieldExtractionRule(rule=r"\bfrom (\d{4})\b", operator=Op.GTE),
            },
            query_options=lambda text: QueryOptions(limit=int(re.search(r"top (\d+)", text).group(1))),
        )
        extractor = RuleBasedFilterExtractor(config, CATALOG, HybridRetrieverParams)
        result = run(extractor.extract("notes about cat ocean in Sales from 2018, top 3"))
        assert result.query == "cat ocean"
        assert [(c.key, c.value) for c in result.query_filter.filters] == [
            ("metadata.department", ["Sales"]),
            ("metadata.year", 2018),
        ]
        params = result.retriever_params.model_dump(exclude={"retriever_type"}, exclude_none=True)
        chunks = run(
            HybridRetriever(documents).retrieve(
                result.query, query_filter=result.query_filter, top_k=result.query_options.limit, **params
            )
        )
        assert 0 < len(chunks) <= 3
        assert all(c.metadata["department"] == "Sales" and c.metadata["year"] >= 2018 for c in chunks)


@pytest.fixture(scope="module")
def sections():
    """Documents, their sections and the sections' chunks in three stores; every
    chunk names its section and its neighbours, every section its document."""
    rng = random.Random(11)
    docs, secs, parts = [], [], []
    for d in range(20):
        topic = rng.sample(WORDS, 3)
        docs.append(Chunk(id=f"D{d}", content=" ".join(topic * 2)))
        for s in range(3):
            sid = f"D{d}S{s}"
            secs.append(Chunk(id=sid, content=" ".join(topic + rng.sample(WORDS, 3)), metadata={"doc_id": f"D{d}"}))
            for c in range(4):
                parts.append(
                    Chunk(
                        id=f"{sid}C{c}",
                        content=" ".join(topic[:2] + rng.sample(WORDS, 4)),
                        metadata={
                            "section_id": sid,
                            "parent_chunk": sid,
                            "prev_chunk_id": f"{sid}C{c - 1}" if c else "-",
                            "next_chunk_id": f"{sid}C{c + 1}" if c < 3 else "-",
                        },
                    )
                )
    em = HashingEMInvoker()
    return docs, tuple(InMemoryDataStore(x, em_invoker=em) for x in (docs, secs, parts))


class TestCoarseToFine:
    def test_hierarchical_chunks_merge_within_their_sections(self, sections):
        docs, (doc_store, section_store, chunk_store) = sections
        retriever = HierarchicalRetriever(
            HierarchicalRetrieverConfig(
                levels=[
                    LevelConfig(name="doc", retriever=VectorRetriever(doc_store), top_k=2, filter_key="id"),
                    LevelConfig(name="section", retriever=HybridRetriever(section_store), top_k=4, filter_key="doc_id", constrain_by="previous"),
                    LevelConfig(name="chunk", retriever=FulltextRetriever(chunk_store), top_k=12, filter_key="section_id", constrain_by="previous"),
                ]
            )
        )
        query = " ".join(docs[4].content.split()[:3])

        async def go():
            found = await retriever.retrieve(query)
            sections_found = set(chunk_store.calls[-1].kwargs["filters"].value)
            before = snapshot(found)
            merged = await MergingChunkProcessor().process_chunks(found)
            return found, sections_found, before, merged

        found, sections_found, before, merged = run(go())
        assert found and all(c.metadata["section_id"] in sections_found for c in found)
        assert snapshot(found) == before
        by_id = {c.id: c for c in found}
        assert sorted(i for c in merged for i in c.metadata["merged_ids"]) == sorted(by_id)
        for chunk in merged:
            ids = chunk.metadata["merged_ids"]
            assert len({by_id[i].metadata["section_id"] for i in ids}) == 1
            assert [int(i[-1]) for i in ids] == list(range(int(ids[0][-1]), int(ids[0][-1]) + len(ids)))
            assert chunk.metadata["prev_chunk_id"] == by_id[ids[0]].metadata["prev_chunk_id"]
            assert chunk.metadata["next_chunk_id"] == by_id[ids[-1]].metadata["next_chunk_id"]

    def test_parent_documents_come_once_each_through_dedupe(self, sections):
        docs, (_, section_store, chunk_store) = sections
        retriever = ParentDocumentRetriever(chunk_store, section_store, parent_top_k=5)

        async def go():
            parents = await retriever.retrieve(" ".join(docs[7].content.split()[:3]), top_k=10)
            return parents, await DedupeChunkProcessor().process_chunks(parents)

        parents, deduped = run(go())
        assert parents and all(p.id in {c.id for c in section_store.get_chunks()} for p in parents)
        assert len({p.id for p in parents}) == len(parents)
        assert all(a is b for a, b in zip(deduped, parents)) and len(deduped) == len(parents)


class TestPersonalDataRestoredToTheEnd:
    PEOPLE = ["Ann Lee", "Bo Chen", "Cy Diaz"]

    @pytest.fixture(scope="class")
    @classmethod
    def store(cls):
        rng = random.Random(3)
        words = "invoice payment contract meeting travel expense report salary bonus review".split()
        chunks = []
        for i in range(150):
            person = cls.PEOPLE[i % 3]
            chunks.append(
                Chunk(
                    id=f"m{i}",
                    content=f"<PERSON_1> sent the {' '.join(rng.sample(words, 4))} to <EMAIL_1>",
                    metadata={
                        "pii_map": {"<PERSON_1>": person, "<EMAIL_1>": f"{person.split()[0].lower()}@x.io"},
                        "entities": [person],
                        "prev_chunk_id": f"m{i - 3}" if i >= 3 else "-",
                        "next_chunk_id": f"m{i + 3}" if i < 147 else "-",
                    },
                )
            )
        chunks.append(Chunk(id="plain", content="salary bonus review meeting", metadata={}))
        return InMemoryDataStore(chunks, em_invoker=HashingEMInvoker())

    def test_no_token_reaches_the_final_context(self, store):
        retriever = PIIAwareRetriever(store, MetadataPIIResolver())
        question = "What did Ann Lee send about salary"

        async def go():
            found = await retriever.retrieve(question, pii_map={"Ann Lee": "<PERSON_1>"}, top_k=10)
            sent = store.calls[-2:]
            reranked = await SimilarityReranker(HashingEMInvoker()).rerank(found, question)
            deduped = await DedupeChunkProcessor().process_chunks(reranked)
            merged = await MergingChunkProcessor().process_chunks(deduped)
            return found, sent, merged

        found, sent, merged = run(go())
        assert all("Ann Lee" not in call.kwargs["query"] and "<PERSON_1>" in call.kwargs["query"] for call in sent)
        assert any(c.metadata.get("entities") == ["Ann Lee"] for c in found)
        for chunk in found + merged:
            assert "<PERSON_1>" not in chunk.content and "<EMAIL_1>" not in chunk.content
        for chunk in found:
            if chunk.metadata:
                person = chunk.metadata["pii_map"]["<PERSON_1>"]
                assert chunk.content.startswith(person + " sent the ")
