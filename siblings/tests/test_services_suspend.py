"""The services answer as remote ones do: never within the step that starts them.

A caller that works only because a search, a statement or a model call finished
without giving the event loop a turn would fail against a real store or model;
each service here suspends at least once before it answers.
"""

import asyncio

import pandas as pd
import pytest

from nimbrel_sdk.in_memory import InMemoryWebSearchBackend, WebPage
from nimbrel_sdk.models import GetWebSearchResultsRequest
from nimbrel_sdk.web_client import WebSearchClient, register_backend, unregister_backend
from vexo_core.schema import Chunk
from vexo_core.utils import RetryConfig, retry
from vexo_datastore.data_store.in_memory import InMemoryDataStore
from vexo_datastore.data_store.sql import SQLiteDataStore
from vexo_datastore.graph_data_store.graphiti_graph_rag_data_store import GraphitiGraphRAGDataStore
from vexo_datastore.graph_data_store.in_memory import (
    InMemoryGraphitiClient,
    InMemoryLightRAG,
    LightRAGChunk,
    StoredEpisode,
    StoredFact,
)
from vexo_datastore.graph_data_store.light_rag_data_store import LightRAGDataStore
from vexo_datastore.sql_data_store.sql_data_store import SQLiteSQLDataStore
from vexo_inference.dm_invoker.dm_invoker import CallableDMInvoker
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.lm_invoker.callable_lm_invoker import CallableLMInvoker
from vexo_inference.schema import DMQuestion, ScoreAnswer

URL = "memory://suspend-test"


def memory_store():
    return InMemoryDataStore(
        chunks=[Chunk(id="a", content="cats purr"), Chunk(id="b", content="dogs bark")],
        em_invoker=HashingEMInvoker(dimensions=64),
    )


def sql_store():
    return SQLiteDataStore(tables={"pets": pd.DataFrame({"name": ["cat", "dog"]})})


def legacy_sql_store():
    return SQLiteSQLDataStore(tables={"pets": pd.DataFrame({"name": ["cat", "dog"]})})


def graphiti_client():
    return InMemoryGraphitiClient([StoredFact("f1", "LIKES", "Alice likes cats", "alice", "cats")], [StoredEpisode("e1", "note", "Alice has cats")])


async def web_search():
    client = WebSearchClient(base_url=URL)
    await client.authenticate(token="t")
    return await client.search_web(GetWebSearchResultsRequest(query="cats"))


def grade(state, questions, hyperparameters):
    return {name: ScoreAnswer(score=1) for name in questions}


CALLS = {
    "fulltext": lambda: memory_store().fulltext.retrieve(query="cats"),
    "fulltext without query": lambda: memory_store().fulltext.retrieve(filters=None),
    "vector": lambda: memory_store().vector.retrieve(query="cats"),
    "vector by vector": lambda: memory_store().vector.retrieve_by_vector(vector=[1.0] * 64),
    "hybrid": lambda: memory_store().hybrid.retrieve(query="cats"),
    "sql": lambda: sql_store().query("SELECT name FROM pets", params=None, max_rows=None),
    "legacy sql": lambda: legacy_sql_store().query("SELECT name FROM pets"),
    "embedding": lambda: HashingEMInvoker(dimensions=8).invoke("cats"),
    "language model": lambda: CallableLMInvoker(lambda messages: "hi").invoke("hello"),
    "decisions model": lambda: CallableDMInvoker(grade).invoke(
        {"q": "x"}, {"q0": DMQuestion.score(instructions="Grade {document}", criteria=["bad", "good"])}
    ),
    "web search": web_search,
    "graph facts": lambda: GraphitiGraphRAGDataStore(graphiti_client()).query("cats", num_results=5),
    "graph episodes": lambda: graphiti_client().search_("cats"),
    "graph context": lambda: LightRAGDataStore(InMemoryLightRAG(chunks=[LightRAGChunk("cats purr")])).query(
        query="cats", param=None
    ),
}


@pytest.fixture(autouse=True)
def web_backend():
    register_backend(URL, InMemoryWebSearchBackend(pages=[WebPage(url="https://a.example/", title="Cats", content="cats purr")]))
    yield
    unregister_backend(URL)


@pytest.mark.parametrize("name", list(CALLS))
def test_service_gives_the_loop_a_turn_before_it_answers(name):
    async def main():
        turns = 0
        done = False

        async def count_turns():
            nonlocal turns
            while not done:
                turns += 1
                await asyncio.sleep(0)

        counter = asyncio.ensure_future(count_turns())
        await asyncio.sleep(0)  # the counter is running
        before = turns
        result = await CALLS[name]()
        done = True
        await counter
        return turns - before, result

    turns, result = asyncio.run(main())
    assert turns >= 1, f"{name} answered without suspending"
    assert result is not None


def test_retry_awaits_every_attempt():
    config = RetryConfig(max_retries=1, base_delay=0.0, jitter=False, retry_on_exceptions=(TypeError,))
    attempts = []

    def plain(value):
        attempts.append(value)
        return value

    with pytest.raises(TypeError):
        asyncio.run(retry(plain, "x", retry_config=config))
    assert attempts == ["x", "x"]  # a plain value fails each attempt like any other error
