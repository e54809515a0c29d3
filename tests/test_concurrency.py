"""Components under concurrency, cancellation and the host's loop variants.

Each component here runs over real parts (the in-memory store with a hashing
embedder, SQLite, a local model, the stand-in libraries' in-memory web-search
and graph back-ends) whose hooks suspend at every await, so a call crosses many
suspension points. The sweeps cancel a call after each turn of the
event loop in turn (the tasks it started advance a step each turn) and check
what a Python coroutine guarantees: the cancellation reaches the caller,
nothing is left running, and the instance answers the next call as before.
The other cases run many calls on one instance at once, under the eager task
factory, and from several threads each with its own event loop.
"""

from __future__ import annotations

import asyncio
import importlib.util
import re
import threading
import uuid
import warnings

import pytest
from nimbrel_sdk import InMemoryWebSearchBackend, WebPage, register_backend
from retriever_fixtures import corpus_chunks
from sql_fixtures import teas
from vexo_core.schema import Chunk
from vexo_datastore.data_store import InMemoryDataStore
from vexo_datastore.data_store.sql import SQLiteDataStore
from vexo_datastore.sql_data_store.sql_data_store import SQLiteSQLDataStore
from vexo_inference import LMRequestProcessor
from vexo_inference.dm_invoker import CallableDMInvoker
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.lm_invoker import CallableLMInvoker
from vexo_inference.schema import ScoreAnswer
from vexo_inference.schema.lm_output import LMOutput
from vexo_retrieval.filter_extractor import FieldDescriptor, LMFilterExtractor, MetadataCatalog
from vexo_retrieval.query_transformer import ManyToOneQueryTransformer, OneToManyQueryTransformer, OneToOneQueryTransformer
from vexo_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer
from vexo_retrieval.reranker import DMReranker, SimilarityReranker
from vexo_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor
from vexo_retrieval.retriever import (
    EnsembleRetriever,
    FulltextRetriever,
    HierarchicalRetriever,
    HybridRetriever,
    MultimodalVectorRetriever,
    NimbrelWebRetriever,
    ParentDocumentRetriever,
    PIIAwareRetriever,
    VectorRetriever,
)
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vexo_retrieval.retriever.hierarchical_retriever import HierarchicalRetrieverConfig, LevelConfig
from vexo_retrieval.retriever.pii_resolver import AnonymizationResult
from vexo_retrieval.retriever.pii_resolver.base import BasePIIResolver
from vexo_retrieval.retriever.sql_retriever import BasicSQLRetriever as LegacySQLRetriever

# llama_index's instrumentation leaves a coroutine of its own unawaited when its
# retrieval is cancelled; a pure-Python caller awaiting it sees the same.
pytestmark = pytest.mark.filterwarnings(
    "ignore:coroutine 'Dispatcher.span.<locals>.async_wrapper' was never awaited:RuntimeWarning")


async def pause(times: int = 3) -> None:
    for _ in range(times):
        await asyncio.sleep(0)


class YieldingEmbedder(HashingEMInvoker):
    async def invoke(self, content):
        await pause()
        return await super().invoke(content)


def store(chunks=None) -> InMemoryDataStore:
    return InMemoryDataStore(corpus_chunks() if chunks is None else chunks, em_invoker=YieldingEmbedder())


class UpperCasing(BasePIIResolver):
    """A host resolver that suspends before each answer."""

    async def process_query(self, query, pii_map, is_masked=False):
        await pause()
        return AnonymizationResult(query, list(pii_map))

    async def deanonymize_chunk(self, chunk):
        await pause()
        return chunk.model_copy(update={"content": chunk.content.upper()})


class YieldingQueries:
    """A store whose every query suspends first."""

    async def query(self, *args, **kwargs):
        await pause()
        return await super().query(*args, **kwargs)


class YieldingSQLite(YieldingQueries, SQLiteDataStore):
    pass


class YieldingLegacySQLite(YieldingQueries, SQLiteSQLDataStore):
    pass


async def expand(messages):
    await pause()
    text = messages[-1].text
    return LMOutput(texts=[text.upper(), text[::-1]])


async def correct(messages):
    await pause()
    (limit,) = re.findall(r"LIMIT (\d+)", str(messages))[-1:]
    return f"```sql\nSELECT name FROM teas ORDER BY price LIMIT {limit}\n```"


class YieldingWebSearch(InMemoryWebSearchBackend):
    async def authenticate(self, token):
        await pause()
        return await super().authenticate(token)

    async def search_web(self, request):
        await pause()
        return await super().search_web(request)


async def rewrite(messages):
    await pause()
    return messages[-1].text[::-1]


async def write_sql(messages):
    """SQL that does not parse for a question with a typo in it: the repair model fixes it."""
    await pause()
    question = messages[-1].text
    (limit,) = re.findall(r"\d+", question)
    return f"{'SELEC' if 'typo' in question else 'SELECT'} name FROM teas LIMIT {limit}"


async def filters(messages):
    await pause()
    question = messages[-1].text
    clause = {"key": "metadata.topic", "operator": "eq", "value": question.split()[-1]}
    return {"query": question, "query_filter": {"filters": [clause]}}


async def parameters(messages):
    await pause()
    question = messages[-1].text
    return {"query": question, "top_k": len(question)}


async def grade(state, questions, hyperparameters):
    """Grades each document by how many of the query's words it holds."""
    await pause()
    words = state["query"].split()
    return {name: ScoreAnswer(score=min(4, sum(w in q.instructions for w in words))) for name, q in questions.items()}


def optional(package, make):
    """make() when `package` is installed; None otherwise, and that component's tests skip."""
    try:
        installed = importlib.util.find_spec(package) is not None
    except ModuleNotFoundError:  # its parent package is missing
        installed = False
    return make() if installed else None


def light_rag():
    from vexo_datastore.graph_data_store import InMemoryLightRAG, LightRAGDataStore
    from vexo_datastore.graph_data_store.in_memory import LightRAGChunk, LightRAGEntity, LightRAGRelation

    from vexo_retrieval.retriever.graph_retriever import LightRAGRetriever

    class YieldingLightRAG(InMemoryLightRAG):
        async def aquery(self, *args, **kwargs):
            await pause()
            return await super().aquery(*args, **kwargs)

    rag = YieldingLightRAG(
        entities=[LightRAGEntity("Whale", "animal", "Whales sing in the ocean"), LightRAGEntity("Oven", "tool")],
        relations=[LightRAGRelation("Whale", "Ocean", "Whales live in the ocean")],
        chunks=[LightRAGChunk(c.content, c.id) for c in corpus_chunks()],
    )
    retriever = LightRAGRetriever(LightRAGDataStore(rag))
    return lambda q: retriever.retrieve(q, retrieval_params={"top_k": 3}), ["ocean whales", "bread oven", "cats"]


def graphiti():
    from datetime import datetime, timezone

    from graphiti_core.edges import EntityEdge
    from graphiti_core.nodes import EpisodeType, EpisodicNode
    from vexo_datastore.graph_data_store import GraphitiGraphRAGDataStore, InMemoryGraphitiClient

    from vexo_retrieval.retriever.graph_retriever import GraphitiGraphRAGRetriever

    class YieldingGraphiti(InMemoryGraphitiClient):
        async def search(self, *args, **kwargs):
            await pause()
            return await super().search(*args, **kwargs)

        async def search_(self, *args, **kwargs):
            await pause()
            return await super().search_(*args, **kwargs)

    at = datetime(2024, 5, 1, tzinfo=timezone.utc)
    facts = [
        EntityEdge(uuid=c.id, group_id="g", source_node_uuid="s", target_node_uuid="t", created_at=at, name="IS",
                   fact=c.content)
        for c in corpus_chunks()
    ]
    episodes = [
        EpisodicNode(uuid=f"e-{c.id}", name=c.id, group_id="g", source=EpisodeType.text, source_description="notes",
                     content=c.content, valid_at=at)
        for c in corpus_chunks()
    ]
    retriever = GraphitiGraphRAGRetriever(GraphitiGraphRAGDataStore(YieldingGraphiti(facts, episodes)),
                                          include_episodes=True)
    return lambda q: retriever.retrieve(q, retrieval_params={"num_results": 3}), ["ocean whales", "bread oven"]


def llama_index():
    from llama_index.core.embeddings import MockEmbedding
    from llama_index.core.graph_stores import SimplePropertyGraphStore
    from llama_index.core.graph_stores.types import EntityNode, Relation
    from vexo_datastore.graph_data_store import LlamaIndexGraphRAGDataStore

    from vexo_retrieval.retriever import LlamaIndexGraphRAGRetriever

    class YieldingEmbedding(MockEmbedding):
        async def _aget_query_embedding(self, query):
            await pause()
            return await super()._aget_query_embedding(query)

    graph = SimplePropertyGraphStore()
    nodes = [EntityNode(name=name, label="THING") for name in ("Whale", "Ocean", "Bread", "Oven")]
    graph.upsert_nodes(nodes)
    graph.upsert_relations([Relation(label="IN", source_id=nodes[i].id, target_id=nodes[i + 1].id) for i in (0, 2)])
    retriever = LlamaIndexGraphRAGRetriever(
        LlamaIndexGraphRAGDataStore(em_invoker=YieldingEmbedding(embed_dim=4), graph_store=graph))
    # As strings: the chunks' ids are made anew at each call.
    return lambda q: retriever.retrieve(q, return_type="strings"), ["whale", "bread oven"]


def ids(result):
    if isinstance(result, (list, tuple)):
        return [ids(item) for item in result]
    if isinstance(result, Chunk):
        return (result.id, result.content, result.score)
    if hasattr(result, "to_dict"):
        return result.to_dict("records")
    return result


def make_components():
    """name -> (call(input) -> coroutine, inputs)."""
    shared = store()
    retrievers = [VectorRetriever(shared), FulltextRetriever(shared), HybridRetriever(shared)]
    ensemble = EnsembleRetriever(retrievers)
    topics = ["ocean tides whales", "cats purr dog", "bread oven stars"]
    docs = store([Chunk(id=f"d{i}", content=text) for i, text in enumerate(topics)])
    parts = store(
        [Chunk(id=f"d{i}p{j}", content=f"{text} part {j}", metadata={"doc": f"d{i}"}) for i, text in enumerate(topics) for j in range(3)]
    )
    hierarchy = HierarchicalRetriever(
        HierarchicalRetrieverConfig(
            levels=[
                LevelConfig(name="doc", retriever=VectorRetriever(docs), top_k=2, filter_key="doc"),
                LevelConfig(name="part", retriever=HybridRetriever(parts), top_k=4, filter_key="doc"),
            ]
        )
    )
    people = [
        Chunk(id=c.id, content=c.content, metadata={**c.metadata, "people": ["Ann"] if i % 2 else []})
        for i, c in enumerate(corpus_chunks())
    ]
    pii = PIIAwareRetriever(store(people), UpperCasing(), metadata_entities_field="metadata.people")
    reranker = SimilarityReranker(YieldingEmbedder())
    transformer = OneToManyQueryTransformer(lm_invoker=CallableLMInvoker(expand))
    sql = BasicSQLRetriever(YieldingSQLite(tables={"teas": teas()}), LMRequestProcessor(CallableLMInvoker(correct)), max_retries=2)
    queries = ["ocean tides", "cats purr", "bread oven", "stars desert"]
    one_to_one = OneToOneQueryTransformer(lm_invoker=CallableLMInvoker(rewrite))
    many_to_one = ManyToOneQueryTransformer(lm_invoker=CallableLMInvoker(rewrite))
    text_to_sql = TextToSQLQueryTransformer(lm_invoker=CallableLMInvoker(write_sql), dialect="sqlite", max_retries=1,
                                            retry_lm_invoker=CallableLMInvoker(correct))
    catalog = MetadataCatalog(fields=[FieldDescriptor(name="metadata.topic", python_type=str)])
    filter_extractor = LMFilterExtractor(CallableLMInvoker(filters), catalog)
    parameter_extractor = LMBasedRetrievalParameterExtractor(
        LMRequestProcessor(CallableLMInvoker(parameters), user_template="{query}"))
    dm = DMReranker(CallableDMInvoker(grade), top_n=4)
    pictures = InMemoryDataStore(corpus_chunks(), em_invoker=YieldingEmbedder(supported_attachments={"image"}))
    multimodal = MultimodalVectorRetriever(pictures)
    children = store([Chunk(id=f"d{i}p{j}", content=f"{text} part {j}", metadata={"parent_chunk": f"d{i}"})
                      for i, text in enumerate(topics) for j in range(3)])
    parent = ParentDocumentRetriever(children, docs)
    web = f"memory://concurrency-{uuid.uuid4().hex}"
    pages = [WebPage(url=f"https://example.com/{c.id}", title=c.id, content=c.content) for c in corpus_chunks()]
    register_backend(web, YieldingWebSearch(pages=pages, token="t"))
    web_search = NimbrelWebRetriever(web, "t")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        legacy_sql = LegacySQLRetriever(YieldingLegacySQLite(tables={"teas": teas()}),
                                        LMRequestProcessor(CallableLMInvoker(correct)), max_retries=2)
    return {
        "ensemble": (lambda q: ensemble.retrieve(q, top_k=4), [*queries, ["whales", "coral fish"]]),
        "hierarchical": (lambda q: hierarchy.retrieve(q), queries),
        "pii-aware": (lambda q: pii.retrieve(q, pii_map={"Ann": "<P1>"}, top_k=4), queries),
        "similarity-reranker": (lambda q: reranker.rerank(corpus_chunks(), q), queries),
        "one-to-many-transformer": (lambda q: transformer.transform(q), [*queries, queries[:2]]),
        "sql-with-corrections": (
            lambda q: sql.retrieve(q, return_query=True),
            [f"SELECT nam FROM teas ORDER BY price LIMIT {n}" for n in (1, 2)] + ["SELECT name FROM teas LIMIT 3"],
        ),
        "one-to-one-transformer": (lambda q: one_to_one.transform(q), [*queries, queries[:2]]),
        "many-to-one-transformer": (lambda q: many_to_one.transform(q), [queries[:2], queries[1:], queries[0]]),
        "text-to-sql-transformer": (
            lambda q: text_to_sql.transform(q),
            ["names up to 1", "typo names up to 2", ["names up to 3", "typo names up to 4"]],
        ),
        "lm-filter-extractor": (lambda q: filter_extractor.extract(q), ["whales in the sea", "purring cats"]),
        "parameter-extractor": (lambda q: parameter_extractor.extract_parameters(q), queries),
        "dm-reranker": (lambda q: dm.rerank(corpus_chunks(), q), queries),
        "multimodal-vector": (lambda q: multimodal.retrieve(q, top_k=3), [*queries, queries[:2]]),
        "parent-document": (lambda q: parent.retrieve(q, top_k=4), [*queries, queries[:2]]),
        "web-search": (lambda q: web_search.retrieve(q, top_k=2), [*queries, queries[:2]]),
        "legacy-sql-with-corrections": (
            lambda q: legacy_sql.retrieve(q, return_query=True),
            [f"SELECT nam FROM teas ORDER BY price LIMIT {n}" for n in (1, 2)] + ["SELECT name FROM teas LIMIT 3"],
        ),
        "light-rag": optional("lightrag", light_rag),
        "graphiti": optional("graphiti_core", graphiti),
        "llama-index": optional("llama_index.core", llama_index),
    }


COMPONENTS = [
    "ensemble", "hierarchical", "pii-aware", "similarity-reranker", "one-to-many-transformer", "sql-with-corrections",
    "one-to-one-transformer", "many-to-one-transformer", "text-to-sql-transformer", "lm-filter-extractor",
    "parameter-extractor", "dm-reranker", "multimodal-vector", "parent-document", "web-search",
    "legacy-sql-with-corrections", "light-rag", "graphiti", "llama-index",
]


def component(components, name):
    """(call, inputs) of the component `name`; its test skips when a package it needs is not installed."""
    if components[name] is None:
        pytest.skip(f"{name}: an optional package it needs is not installed")
    return components[name]


def eager_loop():
    loop = asyncio.new_event_loop()
    loop.set_task_factory(asyncio.eager_task_factory)
    return loop


async def interrupt_after(make, k, how):
    """Starts make() as a task and interrupts it after k turns of the event
    loop (every task it started has taken up to k steps by then): 'done' when
    it finished first, else what the interruption gave the caller."""
    deadline = asyncio.timeout(None)

    async def body():
        async with deadline:
            return await make()

    task = asyncio.create_task(body())
    for _ in range(k):
        if task.done():
            break
        await asyncio.sleep(0)
    if task.done():
        task.result()
        return "done"
    if how == "cancel":
        task.cancel()
    else:
        deadline.reschedule(asyncio.get_running_loop().time())
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"
    except TimeoutError:
        return "timed out"
    return "done" if how == "timeout" and not deadline.expired() else "returned after the interruption"


@pytest.fixture(scope="module")
def components():
    made = make_components()
    assert list(made) == COMPONENTS
    return made


@pytest.mark.parametrize("loop_factory", [None, eager_loop], ids=["default-tasks", "eager-tasks"])
@pytest.mark.parametrize("how", ["cancel", "timeout"])
@pytest.mark.parametrize("name", COMPONENTS)
def test_interrupted_at_every_suspension_then_used_again(components, name, how, loop_factory):
    call, inputs = component(components, name)
    wanted = "cancelled" if how == "cancel" else "timed out"
    interrupted = 0
    for query in inputs:
        expected = ids(asyncio.run(call(query)))
        for k in range(1, 500):

            async def attempt():
                got = await interrupt_after(lambda: call(query), k, how)
                for _ in range(10):
                    await asyncio.sleep(0)
                current = asyncio.current_task()
                left = [t for t in asyncio.all_tasks() if t is not current and not t.done()]
                return got, left, ids(await call(query))

            got, left, again = asyncio.run(attempt(), loop_factory=loop_factory)
            if got == "done":
                break
            assert got == wanted, (query, k, got)
            assert left == [], (query, k, left)
            assert again == expected, (query, k)
            interrupted += 1
        else:
            pytest.fail(f"{query!r} never finished")
    assert interrupted >= len(inputs)  # every call was interrupted at least once


@pytest.mark.parametrize("loop_factory", [None, eager_loop], ids=["default-tasks", "eager-tasks"])
@pytest.mark.parametrize("name", COMPONENTS)
def test_many_calls_at_once_on_one_instance_each_get_their_own_answer(components, name, loop_factory):
    call, inputs = component(components, name)
    expected = {repr(q): ids(asyncio.run(call(q))) for q in inputs}
    order = [inputs[(i * 7) % len(inputs)] for i in range(60)]

    async def together():
        return await asyncio.gather(*(call(q) for q in order))

    results = asyncio.run(together(), loop_factory=loop_factory)
    assert [ids(r) for r in results] == [expected[repr(q)] for q in order]


def test_threads_with_their_own_loops_share_instances(components):
    names = ["ensemble", "hierarchical", "pii-aware", "one-to-many-transformer"]
    expected = {(n, repr(q)): ids(asyncio.run(components[n][0](q))) for n in names for q in components[n][1]}
    wrong = []

    def worker(offset):
        async def main():
            jobs = [(n, q) for n in names for q in components[n][1]]
            jobs = jobs[offset:] + jobs[:offset]
            results = await asyncio.gather(*(components[n][0](q) for n, q in jobs))
            wrong.extend((n, q) for (n, q), r in zip(jobs, results) if ids(r) != expected[(n, repr(q))])

        for _ in range(3):
            asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_coroutines_made_on_other_threads_run_on_one_loop_thread(components):
    """The host's run_coroutine_threadsafe: each call is made on a worker thread
    and run by the loop's own thread; some are cancelled through their future
    as soon as they are handed over."""
    names = ["ensemble", "hierarchical", "pii-aware", "one-to-many-transformer", "sql-with-corrections"]
    jobs = [(n, q) for n in names for q in components[n][1]]
    expected = {(n, repr(q)): ids(asyncio.run(components[n][0](q))) for n, q in jobs}
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    outcomes = []

    def worker(offset):
        futures = []
        for i, (n, q) in enumerate(jobs[offset:] + jobs[:offset]):
            future = asyncio.run_coroutine_threadsafe(components[n][0](q), loop)
            futures.append((n, q, future, i % 3 == 0 and future.cancel()))
        for n, q, future, cancelled in futures:
            if cancelled:
                outcomes.append(future.cancelled())
            else:
                outcomes.append(ids(future.result(timeout=60)) == expected[(n, repr(q))])

    try:
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        async def pending():
            await asyncio.sleep(0)
            current = asyncio.current_task()
            return [t for t in asyncio.all_tasks() if t is not current and not t.done()]

        left = asyncio.run_coroutine_threadsafe(pending(), loop).result(timeout=60)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join()
        loop.close()
    assert outcomes == [True] * (4 * len(jobs))
    assert left == []
