"""The in-memory graph back-ends and the graph stores that delegate to them."""

from __future__ import annotations

import asyncio
import json
import re
from types import SimpleNamespace

import pytest

from vexo_datastore.graph_data_store import (
    GraphitiGraphRAGDataStore,
    InMemoryGraphitiClient,
    InMemoryLightRAG,
    LightRAGDataStore,
    LlamaIndexGraphRAGDataStore,
)
from vexo_datastore.graph_data_store.in_memory import (
    LightRAGChunk,
    LightRAGEntity,
    LightRAGRelation,
    StoredEpisode,
    StoredFact,
)


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def client():
    facts = [
        StoredFact("f1", "WORKS_AT", "Alice works at Acme", "alice", "acme"),
        StoredFact("f2", "LIVES_IN", "Bob lives in Paris", "bob", "paris", group_id="other"),
        StoredFact("f3", "KNOWS", "Alice knows Bob", "alice", "bob"),
    ]
    episodes = [StoredEpisode("e1", "note", "Alice joined Acme in 2020"), StoredEpisode("e2", "chat", "Paris is sunny")]
    return InMemoryGraphitiClient(facts, episodes)


def test_graphiti_fact_search_ranks_limits_and_scopes(client):
    store = GraphitiGraphRAGDataStore(client)
    found = run(store.query("alice acme", num_results=5))
    assert [f.uuid for f in found] == ["f1", "f3"]
    assert [f.uuid for f in run(store.query("alice acme", num_results=1))] == ["f1"]
    assert [f.uuid for f in run(store.query("bob", num_results=5))] == ["f2", "f3"]
    scoped = GraphitiGraphRAGDataStore(client, index_name="main")
    assert [f.uuid for f in run(scoped.query("bob", num_results=5))] == ["f3"]
    assert client.calls[-1].kwargs["group_ids"] == ["main"]
    assert run(store.query("nothing matches", num_results=5)) == []


def test_graphiti_episode_search_honours_limit_and_groups(client):
    result = run(client.search_("alice acme", config=SimpleNamespace(limit=1)))
    assert [e.uuid for e in result.episodes] == ["e1"]
    assert run(client.search_("paris", group_ids=["x"])).episodes[0].uuid == "e2"


def test_lightrag_context_has_three_fenced_json_sections():
    rag = InMemoryLightRAG(
        entities=[LightRAGEntity("Alice", "person", "An engineer"), LightRAGEntity("Paris", "city")],
        relations=[LightRAGRelation("Alice", "Acme", "works at")],
        chunks=[LightRAGChunk("Alice works at Acme.", "a.txt"), LightRAGChunk("Nothing here.")],
    )
    store = LightRAGDataStore(rag)
    text = run(store.query(query="alice", param=SimpleNamespace(only_need_context=True, top_k=5, chunk_top_k=5)))
    headers = ["-----Entities(KG)-----", "-----Relationships(KG)-----", "-----Document Chunks(DC)-----"]
    assert [text.index(h) for h in headers] == sorted(text.index(h) for h in headers)
    sections = [json.loads(body) for body in re.findall(r"```json\n(.*?)\n```", text, re.S)]
    assert [e["entity"] for e in sections[0]] == ["Alice"]
    assert sections[1][0]["entity1"] == "Alice" and sections[1][0]["id"] == 1
    assert sections[2] == [{"id": 1, "content": "Alice works at Acme.", "file_path": "a.txt"}]
    assert run(store.query(query="alice", param=SimpleNamespace(only_need_context=False))) == "Alice works at Acme."
    assert "No relevant" in run(rag.aquery("zebra"))


def test_llama_index_store_lends_its_graph_store_attributes():
    graph = SimpleNamespace(structured_query=lambda q, **kw: [q, kw], get_schema=lambda: "schema")
    store = LlamaIndexGraphRAGDataStore(lm_invoker="lm", supports_vector_queries=True, graph_store=graph)
    assert store.get_schema() == "schema" and store.llm == "lm" and store.supports_vector_queries is True
    assert run(store.query("MATCH (n) RETURN n", param_map={})) == ["MATCH (n) RETURN n", {"param_map": {}}]
    bare = LlamaIndexGraphRAGDataStore()
    with pytest.raises(AttributeError):
        bare.get_schema
    with pytest.raises(NotImplementedError):
        run(bare.query("MATCH (n) RETURN n"))
