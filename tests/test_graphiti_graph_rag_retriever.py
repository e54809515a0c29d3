"""The Graphiti retriever over graphiti's own records and search configuration:
through the in-memory Graphiti client of the stand-in data-store library, for
shapes and failures that a real engine cannot be made to give, and through
Graphiti's own hybrid and BM25 search on an embedded Kuzu database
(graph_engines)."""

from __future__ import annotations

import asyncio
from datetime import datetime, timedelta, timezone
from types import MappingProxyType, SimpleNamespace

import pytest

pytest.importorskip("graphiti_core", reason="graphiti-core is not installed (pip install graphiti-core)")

from graphiti_core.edges import EntityEdge  # noqa: E402
from graphiti_core.nodes import EpisodeType, EpisodicNode  # noqa: E402
from graphiti_core.search.search_config import EpisodeSearchMethod, SearchConfig  # noqa: E402
from vexo_core.schema import Chunk  # noqa: E402
from vexo_datastore.graph_data_store import GraphitiGraphRAGDataStore, InMemoryGraphitiClient  # noqa: E402
from vexo_retrieval.exceptions import RetrievalValueError  # noqa: E402
from vexo_retrieval.retriever.graph_retriever import GraphitiGraphRAGRetriever  # noqa: E402
from vexo_retrieval.retriever.graph_retriever.constants import ReturnType  # noqa: E402

T0 = datetime(2024, 5, 1, 12, 30, tzinfo=timezone.utc)


def fact(i, text, valid_at=None, invalid_at=None):
    return EntityEdge(uuid=f"f{i}", group_id="films", source_node_uuid=f"s{i}", target_node_uuid=f"t{i}",
                      created_at=T0, name=f"REL_{i}", fact=text, valid_at=valid_at, invalid_at=invalid_at)


def episode(i, text, valid_at=T0):
    return EpisodicNode(uuid=f"e{i}", name=f"ep{i}", group_id="films", source=EpisodeType.text,
                        source_description="notes", content=text, valid_at=valid_at)


FACTS = [fact(i, f"Alice directed film {i}", valid_at=T0 + timedelta(microseconds=i)) for i in range(1, 8)]
EPISODES = [episode(i, f"Alice talked about film {i}") for i in range(1, 8)]


@pytest.fixture
def client():
    return InMemoryGraphitiClient(FACTS, EPISODES)


def retriever(client, index_name=None, **kwargs):
    return GraphitiGraphRAGRetriever(GraphitiGraphRAGDataStore(client, index_name=index_name), **kwargs)


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "params, facts, episodes",
    [
        (None, 5, 5),
        ({}, 5, 5),
        ({"num_results": 3}, 3, 3),
        ({"num_results": 3, "num_facts": 1}, 1, 3),
        ({"num_episodes": 2, "other": "ignored"}, 5, 2),
    ],
)
def test_counts_come_from_the_parameters(client, params, facts, episodes):
    chunks = run(retriever(client, include_episodes=True).retrieve("alice film", retrieval_params=params))
    kinds = [c.metadata["type"] for c in chunks]
    assert kinds == ["fact"] * facts + ["episode"] * episodes
    assert client.calls[0].kwargs["num_results"] == facts
    assert params is None or "filters" not in params


def test_episode_search_is_bm25_only_and_scoped_to_the_index(client):
    run(retriever(client, index_name="films", include_episodes=True).retrieve("alice"))
    search = client.calls[-1]
    assert search.method == "search_" and search.kwargs["group_ids"] == ["films"]
    config = search.kwargs["config"]
    assert type(config) is SearchConfig and config.edge_config is None and config.node_config is None
    assert config.episode_config.search_methods == [EpisodeSearchMethod.bm25]
    for name in ("", None):
        client.calls.clear()
        run(retriever(client, index_name=name, include_episodes=True).retrieve("alice"))
        assert "group_ids" not in {k for k, v in client.calls[-1].kwargs.items() if v is not None}


def test_chunks_carry_fact_and_episode_metadata(client):
    chunks = run(retriever(client, include_episodes=True).retrieve("film 1", retrieval_params={"num_results": 1}))
    assert all(type(c) is Chunk and c.score is None for c in chunks)
    f, e = chunks
    assert (f.id, f.content) == ("f1", "Alice directed film 1")
    assert f.metadata == {"type": "fact", "uuid": "f1", "name": "REL_1", "source_node_uuid": "s1",
                          "target_node_uuid": "t1", "valid_at": "2024-05-01T12:30:00.000001+00:00"}
    assert list(f.metadata) == ["type", "uuid", "name", "source_node_uuid", "target_node_uuid", "valid_at"]
    assert e.metadata == {"type": "episode", "uuid": "e1", "name": "ep1", "source": str(EpisodeType.text),
                          "source_description": "notes", "group_id": "films", "valid_at": "2024-05-01T12:30:00+00:00"}


def test_metadata_of_bare_records():
    bare_fact = SimpleNamespace(uuid="u", name="n", fact="x", source_node_uuid="a", target_node_uuid="b",
                                valid_at=None, invalid_at=datetime(2020, 1, 1))
    bare_episode = SimpleNamespace(uuid="u", name="n", content="c")
    r = retriever(InMemoryGraphitiClient())
    assert r._build_fact_metadata(bare_fact) == {"type": "fact", "uuid": "u", "name": "n", "source_node_uuid": "a",
                                                 "target_node_uuid": "b", "invalid_at": "2020-01-01T00:00:00"}
    assert r._build_episode_metadata(bare_episode) == {"type": "episode", "uuid": "u", "name": "n", "source": None,
                                                       "source_description": None, "group_id": None}
    with pytest.raises(AttributeError):
        r._convert_to_chunks([SimpleNamespace(uuid="u")], [])


def test_strings_and_one_string(client):
    r = retriever(client, include_episodes=True, default_return_type="strings")
    assert run(r.retrieve("film 2", retrieval_params={"num_results": 1})) == ["Alice directed film 2", "Alice talked about film 2"]
    two = run(r.retrieve("film 2", retrieval_params={"num_facts": 2, "num_episodes": 1}, return_type=ReturnType.STRING))
    assert two == ("-----Facts(KG)-----\nAlice directed film 2\n\nAlice directed film 1\n\n"
                   "-----Episodes-----\nAlice talked about film 2")
    facts_only = retriever(client, default_return_type=ReturnType.STRING)
    assert run(facts_only.retrieve("film 3", retrieval_params={"num_results": 1})) == "-----Facts(KG)-----\nAlice directed film 3"
    assert run(facts_only.retrieve("nothing matches")) == ""


def test_without_episodes_the_client_is_searched_for_facts_only(client):
    run(retriever(client).retrieve("alice"))
    assert [c.method for c in client.calls] == ["search"]


def test_store_results_are_cut_and_empty_results_still_search_episodes():
    class Store(GraphitiGraphRAGDataStore):
        def __init__(self, result, client):
            super().__init__(client)
            self.result = result

        async def query(self, query, num_results=10, **kwargs):
            return self.result

    client = InMemoryGraphitiClient([], EPISODES)
    too_many = GraphitiGraphRAGRetriever(Store(FACTS, client))
    assert [c.id for c in run(too_many.retrieve("q", retrieval_params={"num_facts": 2}))] == ["f1", "f2"]
    for empty in (None, [], ()):
        r = GraphitiGraphRAGRetriever(Store(empty, client), include_episodes=True)
        assert [c.id for c in run(r.retrieve("alice film 4", retrieval_params={"num_results": 1}))] == ["e4"]


@pytest.mark.parametrize("bad", [ReturnType.DICT, "dict", None, "chunk"])
def test_unaccepted_return_types_are_refused_before_any_search(client, bad):
    with pytest.raises(RetrievalValueError) as raised:
        retriever(client, default_return_type=bad)
    assert str(raised.value) == f"Invalid return type: {bad}. Use a supported return type and retry."
    with pytest.raises(RetrievalValueError, match="Invalid return type: "):
        run(retriever(client).retrieve("alice", return_type=bad))
    assert client.calls == []


@pytest.mark.parametrize("mapping", [dict, MappingProxyType])
def test_filters_are_refused_before_any_search_and_an_empty_one_is_ignored(client, mapping):
    # Neither search can apply them: facts they were meant to hide must not come back.
    params = mapping({"filters": {"group_id": "films"}, "num_results": 1})
    with pytest.raises(RetrievalValueError, match='cannot apply "filters"'):
        run(retriever(client, include_episodes=True).retrieve("alice", retrieval_params=params))
    assert client.calls == [] and params == {"filters": {"group_id": "films"}, "num_results": 1}
    chunks = run(retriever(client).retrieve("alice", retrieval_params={"filters": {}, "num_results": 1}))
    assert len(chunks) == 1


def test_store_and_client_errors_reach_the_caller(client):
    store = GraphitiGraphRAGDataStore(None)
    with pytest.raises(Exception, match="No Graphiti client"):
        run(GraphitiGraphRAGRetriever(store).retrieve("alice"))

    class Failing(InMemoryGraphitiClient):
        async def search_(self, *args, **kwargs):
            raise ConnectionError("graph database unreachable")

    with pytest.raises(ConnectionError):
        run(retriever(Failing(FACTS), include_episodes=True).retrieve("alice"))


def test_extra_constructor_keywords_are_ignored(client):
    r = GraphitiGraphRAGRetriever(GraphitiGraphRAGDataStore(client), False, "strings", unknown=1)
    assert r._include_episodes is False and r._default_return_type == "strings"


# --- Graphiti's own engine on an embedded Kuzu database -------------------------


@pytest.fixture(scope="module")
def kuzu_graphiti():
    from graph_engines import graphiti_on_kuzu

    with asyncio.Runner() as runner:
        client = runner.run(graphiti_on_kuzu())
        yield runner, client
        runner.run(client.close())


def test_real_hybrid_search_gives_the_fact_in_every_shape(kuzu_graphiti):
    from graph_engines import GRAPHITI_FACT, GRAPHITI_GROUP, GRAPHITI_TIME

    runner, client = kuzu_graphiti
    r = GraphitiGraphRAGRetriever(GraphitiGraphRAGDataStore(client, index_name=GRAPHITI_GROUP))
    query = "Who directs films for Acme Studios?"
    (chunk,) = runner.run(r.retrieve(query))
    assert (chunk.id, chunk.content, chunk.score) == ("f-directs", GRAPHITI_FACT, None)
    valid_at = chunk.metadata.pop("valid_at")
    assert chunk.metadata == {"type": "fact", "uuid": "f-directs", "name": "DIRECTS_FOR", "source_node_uuid": "n-alice",
                              "target_node_uuid": "n-acme"}
    assert datetime.fromisoformat(valid_at).replace(tzinfo=timezone.utc) == GRAPHITI_TIME
    assert runner.run(r.retrieve(query, return_type="strings")) == [GRAPHITI_FACT]
    assert runner.run(r.retrieve(query, return_type=ReturnType.STRING)) == f"-----Facts(KG)-----\n{GRAPHITI_FACT}"


@pytest.mark.parametrize("index_name", ["films", None])
def test_real_bm25_episode_search_adds_the_episode(kuzu_graphiti, index_name):
    from graph_engines import GRAPHITI_EPISODE, GRAPHITI_FACT

    runner, client = kuzu_graphiti
    r = GraphitiGraphRAGRetriever(GraphitiGraphRAGDataStore(client, index_name=index_name), include_episodes=True)
    query = "Alice directs films"
    fact, episode = runner.run(r.retrieve(query))
    assert (fact.id, fact.content) == ("f-directs", GRAPHITI_FACT)
    assert (episode.id, episode.content) == ("e-interview", GRAPHITI_EPISODE)
    assert {k: v for k, v in episode.metadata.items() if k != "valid_at"} == {
        "type": "episode", "uuid": "e-interview", "name": "interview", "source": str(EpisodeType.text),
        "source_description": "press notes", "group_id": "films"}
    assert runner.run(r.retrieve(query, return_type=ReturnType.STRING)) == (
        f"-----Facts(KG)-----\n{GRAPHITI_FACT}\n\n-----Episodes-----\n{GRAPHITI_EPISODE}")


def test_real_search_keeps_to_the_stores_group(kuzu_graphiti):
    runner, client = kuzu_graphiti
    r = GraphitiGraphRAGRetriever(GraphitiGraphRAGDataStore(client, index_name="other"), include_episodes=True)
    assert runner.run(r.retrieve("Alice directs films")) == []
