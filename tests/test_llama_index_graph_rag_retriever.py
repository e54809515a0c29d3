"""The LlamaIndex property-graph retriever over llama_index's own in-memory
property graph, index and sub-retrievers, with a scripted local language model
and llama_index's mock embedding; and through text-to-Cypher and synonyms on a
real Cypher-capable store, llama_index's FalkorDB property graph on a local
FalkorDB server and its Kuzu property graph on an embedded database
(graph_engines). Everything runs offline."""

from __future__ import annotations

import asyncio
import logging

import pytest

pytest.importorskip("llama_index.core", reason="llama-index-core is not installed (pip install llama-index-core)")

from llama_index.core.embeddings import MockEmbedding  # noqa: E402
from llama_index.core.graph_stores import SimplePropertyGraphStore  # noqa: E402
from llama_index.core.graph_stores.types import EntityNode, Relation  # noqa: E402
from llama_index.core.indices.property_graph import (  # noqa: E402
    LLMSynonymRetriever,
    PGRetriever,
    PropertyGraphIndex,
    TextToCypherRetriever,
    VectorContextRetriever,
)
from llama_index.core.llms import CompletionResponse, CustomLLM, LLMMetadata  # noqa: E402
from llama_index.core.llms.callbacks import llm_completion_callback  # noqa: E402
from llama_index.core.schema import NodeWithScore, TextNode  # noqa: E402
from llama_index.core.vector_stores import SimpleVectorStore  # noqa: E402
from vexo_core.schema import Chunk  # noqa: E402
from vexo_datastore.graph_data_store import LlamaIndexGraphRAGDataStore  # noqa: E402
from vexo_retrieval.exceptions import RetrievalValueError  # noqa: E402
from vexo_retrieval.retriever import LlamaIndexGraphRAGRetriever  # noqa: E402
from vexo_retrieval.retriever.graph_retriever.constants import ReturnType  # noqa: E402
from vexo_retrieval.retriever.graph_retriever.util import clean_cypher_query  # noqa: E402

LOGGER = "vexo_retrieval.retriever.graph_retriever.llama_index_graph_rag_retriever"
CYPHER = '```cypher\nmatch (p:PERSON {name : "Alice" })\nreturn p.name as name\n```'


class ScriptedLLM(CustomLLM):
    """Writes Cypher when asked for it, else names the two entities as synonyms."""

    cypher: str = CYPHER

    @property
    def metadata(self) -> LLMMetadata:
        return LLMMetadata()

    @llm_completion_callback()
    def complete(self, prompt: str, formatted: bool = False, **kwargs) -> CompletionResponse:
        return CompletionResponse(text=self.cypher if "Cypher" in prompt else "Alice^Acme")

    @llm_completion_callback()
    def stream_complete(self, prompt: str, formatted: bool = False, **kwargs):
        raise NotImplementedError


class CypherGraph(SimplePropertyGraphStore):
    """The in-memory property graph, answering Cypher by recording it."""

    supports_structured_queries: bool = True

    def get_schema(self, refresh: bool = False) -> str:
        return "Node labels: PERSON, COMPANY. Relationships: (:PERSON)-[:WORKS_AT]->(:COMPANY)"

    def structured_query(self, query, param_map=None):
        self.__dict__.setdefault("queries", []).append(query)
        return [{"name": "Alice"}]


def fill(graph):
    alice = EntityNode(name="Alice", label="PERSON", properties={"role": "engineer"})
    acme = EntityNode(name="Acme", label="COMPANY")
    graph.upsert_nodes([alice, acme])
    graph.upsert_relations([Relation(label="WORKS_AT", source_id=alice.id, target_id=acme.id)])
    return graph


class Composite:
    """A ready composite retriever that records its calls and answers from a script."""

    def __init__(self, results=(), error=None):
        self.results, self.error, self.calls = list(results), error, []

    async def aretrieve(self, query, **kwargs):
        self.calls.append((query, kwargs))
        if self.error:
            raise self.error
        return self.results


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def graph():
    return fill(CypherGraph())


def kinds(retriever):
    return [type(r) for r in retriever._property_graph_retriever.sub_retrievers]


def test_sub_retrievers_follow_the_store_and_models(graph):
    both = LlamaIndexGraphRAGRetriever(graph, llama_index_llm=ScriptedLLM(), embed_model=MockEmbedding(embed_dim=4))
    assert kinds(both) == [VectorContextRetriever, TextToCypherRetriever, LLMSynonymRetriever]
    assert type(both._index) is PropertyGraphIndex and type(both._property_graph_retriever) is PGRetriever
    llm_only = LlamaIndexGraphRAGRetriever(graph, llama_index_llm=ScriptedLLM())
    assert kinds(llm_only) == [TextToCypherRetriever, LLMSynonymRetriever]
    vectors_only = LlamaIndexGraphRAGRetriever(graph, embed_model=MockEmbedding(embed_dim=4), vector_store=SimpleVectorStore())
    assert kinds(vectors_only) == [VectorContextRetriever]


def test_no_possible_sub_retriever_is_refused_unless_one_is_given():
    store = LlamaIndexGraphRAGDataStore(graph_store=fill(SimplePropertyGraphStore()))
    with pytest.raises(RetrievalValueError) as raised:
        LlamaIndexGraphRAGRetriever(store)
    assert str(raised.value) == "No sub-retrievers can be initialized. Check the graph store configuration and retry."
    given = Composite()
    assert LlamaIndexGraphRAGRetriever(store, property_graph_retriever=given)._property_graph_retriever is given


@pytest.mark.parametrize("through_data_store", [False, True])
def test_text_to_cypher_runs_the_tidied_query_on_the_graph(graph, through_data_store):
    if through_data_store:
        retriever = LlamaIndexGraphRAGRetriever(LlamaIndexGraphRAGDataStore(lm_invoker=ScriptedLLM(), graph_store=graph))
    else:
        retriever = LlamaIndexGraphRAGRetriever(graph, llama_index_llm=ScriptedLLM())
    texts = run(retriever.retrieve("Where does Alice work?", return_type=ReturnType.STRINGS))
    assert graph.queries == ['MATCH (p:PERSON {name: "Alice"}) RETURN p.name AS name']
    assert any("Alice" in t and "WORKS_AT" in t for t in texts)
    chunks = run(retriever.retrieve("Where does Alice work?"))
    assert all(type(c) is Chunk for c in chunks) and [c.content for c in chunks] == texts
    cypher_answer = next(c for c in chunks if "MATCH" in c.content)
    assert cypher_answer.score == 1.0 and isinstance(cypher_answer.metadata, dict)


def test_a_given_cypher_validator_replaces_the_cleaning(graph):
    retriever = LlamaIndexGraphRAGRetriever(graph, llama_index_llm=ScriptedLLM())
    default = retriever._setup_text_to_cypher_retriever()
    assert default.cypher_validator is clean_cypher_query
    own = retriever._setup_text_to_cypher_retriever(cypher_validator=str.strip)
    assert own.cypher_validator is str.strip


def test_store_models_take_precedence_and_deprecated_arguments_warn(caplog, graph):
    store_llm, caller_llm = ScriptedLLM(), ScriptedLLM()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        held = LlamaIndexGraphRAGRetriever(LlamaIndexGraphRAGDataStore(lm_invoker=store_llm, graph_store=graph),
                                           llama_index_llm=caller_llm)
        bare = LlamaIndexGraphRAGRetriever(LlamaIndexGraphRAGDataStore(graph_store=graph), llama_index_llm=caller_llm,
                                           embed_model=MockEmbedding(embed_dim=4))
    assert held._llm is store_llm and bare._llm is caller_llm
    assert [r.getMessage() for r in caplog.records] == [
        "llama_index_llm parameter is deprecated and will be removed in version 0.6.0. data_store.llm takes precedence.",
        "llama_index_llm parameter is deprecated and will be removed in version 0.6.0. Please instantiate via "
        "LlamaIndexGraphRAGDataStore instead (e.g., LlamaIndexGraphRAGDataStore(lm_invoker=...)).",
        "embed_model parameter is deprecated and will be removed in version 0.6.0. Please instantiate via "
        "LlamaIndexGraphRAGDataStore instead (e.g., LlamaIndexGraphRAGDataStore(em_invoker=...)).",
    ]


def node(id_, text, score, metadata=None):
    return NodeWithScore(node=TextNode(id_=id_, text=text, metadata=metadata or {}), score=score)


def test_results_become_chunks_or_texts():
    composite = Composite([node("n1", "Alice works at Acme", 0.5, {"kind": "fact"}), node("n2", "Acme is a company", None)])
    retriever = LlamaIndexGraphRAGRetriever(fill(SimplePropertyGraphStore()), property_graph_retriever=composite)
    chunks = run(retriever.retrieve("alice", event_emitter=object(), only_need_context=True))
    assert [(c.id, c.content, c.metadata, c.score) for c in chunks] == [
        ("n1", "Alice works at Acme", {"kind": "fact"}, 0.5), ("n2", "Acme is a company", {}, None)]
    assert run(retriever.retrieve("alice", return_type="strings")) == ["Alice works at Acme", "Acme is a company"]
    assert composite.calls == [("alice", {}), ("alice", {})]


def test_retrieval_params_reach_the_composite_without_filters_and_stay_unchanged():
    composite = Composite()
    retriever = LlamaIndexGraphRAGRetriever(fill(SimplePropertyGraphStore()), property_graph_retriever=composite)
    params = {"filters": None, "limit": 3}
    run(retriever.retrieve("q", retrieval_params=params))
    empty = {}
    run(retriever.retrieve("q", retrieval_params=empty))
    assert composite.calls == [("q", {"limit": 3}), ("q", {})]
    assert params == {"filters": None, "limit": 3} and empty == {}


@pytest.mark.parametrize("filters", [{"label": "PERSON"}, ["x"]])
def test_filters_the_composite_cannot_apply_are_refused(filters):
    composite = Composite()
    retriever = LlamaIndexGraphRAGRetriever(fill(SimplePropertyGraphStore()), property_graph_retriever=composite)
    with pytest.raises(RetrievalValueError, match='cannot apply "filters"'):
        run(retriever.retrieve("q", retrieval_params={"filters": filters}))
    assert composite.calls == []


@pytest.mark.parametrize(
    "composite, params, error_text",
    [
        (Composite(error=RuntimeError("graph down")), None, "graph down"),
        (Composite(), ["not", "a", "dict"], "retrieval_params must be a dictionary, got list."),
        (Composite([object()]), None, "'object' object has no attribute 'id_'"),
    ],
)
def test_failures_inside_retrieval_give_an_empty_list_and_one_error_line(caplog, composite, params, error_text):
    retriever = LlamaIndexGraphRAGRetriever(fill(SimplePropertyGraphStore()), property_graph_retriever=composite)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert run(retriever.retrieve("q", retrieval_params=params)) == []
    assert [r.getMessage() for r in caplog.records] == [f"Failed to retrieve documents: {error_text}"]


def test_real_composite_refusing_keywords_is_swallowed(caplog, graph):
    retriever = LlamaIndexGraphRAGRetriever(graph, llama_index_llm=ScriptedLLM())
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert run(retriever.retrieve("q", retrieval_params={"similarity_top_k": 2})) == []
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("Failed to retrieve documents: ")


def test_cancellation_is_not_swallowed():
    class Hanging(Composite):
        async def aretrieve(self, query, **kwargs):
            await asyncio.sleep(10)

    retriever = LlamaIndexGraphRAGRetriever(fill(SimplePropertyGraphStore()), property_graph_retriever=Hanging())

    async def main():
        task = asyncio.ensure_future(retriever.retrieve("q"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())


@pytest.mark.parametrize("bad", [ReturnType.DICT, "string", None])
def test_unaccepted_return_types(bad):
    composite = Composite()
    store = fill(SimplePropertyGraphStore())
    retriever = LlamaIndexGraphRAGRetriever(store, property_graph_retriever=composite)
    with pytest.raises(RetrievalValueError) as raised:
        run(retriever.retrieve("q", return_type=bad))
    assert str(raised.value) == f"Invalid return type: {bad}. Use a supported return type and retry."
    assert composite.calls == []
    with pytest.raises(RetrievalValueError, match=f"Invalid return type: {bad}. "):
        LlamaIndexGraphRAGRetriever(store, property_graph_retriever=composite, default_return_type=bad)


def test_default_return_type_and_constructor_keywords():
    store = fill(SimplePropertyGraphStore())
    composite = Composite([node("n1", "t", 1.0)])
    strings = LlamaIndexGraphRAGRetriever(store, property_graph_retriever=composite, default_return_type="strings")
    assert strings._default_return_type == "strings" and run(strings.retrieve("q")) == ["t"]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'llm'"):
        LlamaIndexGraphRAGRetriever(store, property_graph_retriever=composite, llm=ScriptedLLM())


# --- a real Cypher-capable store -------------------------------------------------

WORKPLACE_CYPHER = '```cypher\nmatch (p:PERSON {name : "Alice" })-[:WORKS_AT]->(c)\nreturn c.name as company\n```'


@pytest.fixture(scope="module")
def falkordb_url(tmp_path_factory):
    from graph_engines import falkordb_server

    pytest.importorskip("llama_index.graph_stores.falkordb",
                        reason="llama-index-graph-stores-falkordb is not installed (pip install llama-index-graph-stores-falkordb)")
    with falkordb_server(tmp_path_factory.mktemp("falkordb")) as url:
        yield url


@pytest.fixture(scope="module")
def falkordb_graph(falkordb_url):
    from llama_index.graph_stores.falkordb import FalkorDBPropertyGraphStore

    graph = fill(FalkorDBPropertyGraphStore(url=falkordb_url, database="people"))
    graph.refresh_schema()
    return graph


@pytest.mark.parametrize("through_data_store", [True, False])
def test_text_to_cypher_and_synonyms_on_a_real_cypher_store(falkordb_graph, through_data_store):
    llm = ScriptedLLM(cypher=WORKPLACE_CYPHER)
    if through_data_store:
        retriever = LlamaIndexGraphRAGRetriever(LlamaIndexGraphRAGDataStore(lm_invoker=llm, graph_store=falkordb_graph))
        assert kinds(retriever) == [TextToCypherRetriever, LLMSynonymRetriever]
    else:
        # The store answers vector queries too, so the vector sub-retriever joins.
        retriever = LlamaIndexGraphRAGRetriever(falkordb_graph, llama_index_llm=llm, embed_model=MockEmbedding(embed_dim=4))
        assert kinds(retriever) == [VectorContextRetriever, TextToCypherRetriever, LLMSynonymRetriever]
    texts = run(retriever.retrieve("Where does Alice work?", return_type="strings"))
    assert ('Generated Cypher query:\nMATCH (p:PERSON {name: "Alice"})-[:WORKS_AT]->(c) RETURN c.name AS company\n\n'
            "Cypher Response:\n[{'company': 'Acme'}]") in texts
    assert "Alice -> WORKS_AT -> Acme" in texts
    chunks = run(retriever.retrieve("Where does Alice work?"))
    assert [c.content for c in chunks] == texts and all(type(c) is Chunk and c.score == 1.0 for c in chunks)


def test_the_real_store_refuses_the_models_text_as_written(falkordb_graph):
    # What the cleaning is for: the fenced answer is no query to the database.
    with pytest.raises(Exception):
        falkordb_graph.structured_query(WORKPLACE_CYPHER)
    assert falkordb_graph.structured_query(clean_cypher_query(WORKPLACE_CYPHER)) == [{"company": "Acme"}]


@pytest.mark.parametrize(
    "statement",
    [
        # Names that read like keywords: property keys, labels, relationship
        # types, map keys, map projections and parameters are case-sensitive.
        "match (n:Person) return n.count order by n.count",
        "match (m:Match) return m.as",
        "match (n:Person {count: 3}) return n.name",
        "match (:Person)-[r:return]->(m) return m.name",
        "match (n:Person) where n.count = $count return n.name",
        "match (n:Person) return n {.count, .name} as m order by m.name",
        # A relationship type among alternatives is a name too.
        "match (a:Person)-[:KNOWS|return]->(b) return b.name",
        "match (n:Person) with n.name as match return [x in [1] | match] as m order by m",
        # Comments: the line break that ends one, and quotes inside them.
        "match (n:Person) // people only\nreturn n.name order by n.name",
        "match (n:Person) /* don't */ where n.name = 'Ann  Lee' return n.name",
        "match (n:Person) // it's\nwhere n.name = 'Ann  Lee' return n.name",
        # What the tidying must leave alone, and what it may change.
        "```cypher\nmatch (n:`Film Star`) where n.title = \"return  of `it`\" return n.title as t\n```",
        "match (n:Person) with count(n) as count return count",
        'match (n:Person {  name :  "Bob"  }) return n.count',
    ],
)
def test_a_tidied_statement_reads_the_same_rows_on_a_real_store(falkordb_url, statement):
    from llama_index.graph_stores.falkordb import FalkorDBPropertyGraphStore

    graph = FalkorDBPropertyGraphStore(url=falkordb_url, database="tidying")
    graph.structured_query("MATCH (n) DETACH DELETE n")
    graph.structured_query(
        "CREATE (a:Person {name: 'Ann  Lee', count: 3})-[:return]->(:Person {name: 'Bob', count: 1})-[:RETURN]->(a),"
        " (:Match {as: 'x', AS: 'y'}), (:`Film Star` {title: 'return  of `it`'})"
    )
    as_written = statement.removeprefix("```cypher\n").removesuffix("\n```")
    expected = graph.structured_query(as_written, param_map={"count": 3})
    assert expected, "the statement as written finds something"
    assert graph.structured_query(clean_cypher_query(statement), param_map={"count": 3}) == expected


# A second statement after the model's query: Kuzu runs every statement of a
# text, so it would empty the graph; FalkorDB refuses such a text itself.
SECOND_STATEMENT = "```cypher\nmatch (n) return count(n) as c; match (n) detach delete n\n```"
SEVERAL_STATEMENTS = (
    "The Cypher query holds a ';' before its end, where a graph store could start a second statement. Write a "
    "single statement, with no ';' inside it (quoted text included), and retry."
)


@pytest.fixture(params=["kuzu", "falkordb"])
def cypher_store(request, tmp_path):
    if request.param == "kuzu":
        from graph_engines import kuzu_property_graph

        return fill(kuzu_property_graph(tmp_path))
    url = request.getfixturevalue("falkordb_url")  # skips, with its reason, where the store is not installed
    from llama_index.graph_stores.falkordb import FalkorDBPropertyGraphStore

    graph = FalkorDBPropertyGraphStore(url=url, database="statements")
    graph.structured_query("MATCH (n) DETACH DELETE n")
    return fill(graph)


def test_a_second_statement_never_reaches_a_real_store(caplog, cypher_store):
    def retriever(cypher):
        return LlamaIndexGraphRAGRetriever(
            LlamaIndexGraphRAGDataStore(lm_invoker=ScriptedLLM(cypher=cypher), graph_store=cypher_store))

    with caplog.at_level(logging.ERROR):
        assert run(retriever(SECOND_STATEMENT).retrieve("How many nodes are there?", return_type="strings")) == []
    assert [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.ERROR] == [
        ("vexo_retrieval.retriever.graph_retriever.util",
         f"Invalid Cypher input query: {SECOND_STATEMENT}\nError: {SEVERAL_STATEMENTS}"),
        (LOGGER, f"Failed to retrieve documents: {SEVERAL_STATEMENTS}"),
    ]
    assert cypher_store.structured_query("MATCH (n) RETURN count(n) AS c") == [{"c": 2}]
    # One statement ending in ";" still runs.
    texts = run(retriever("match (n) return count(n) as c;").retrieve("How many nodes are there?", return_type="strings"))
    assert "Generated Cypher query:\nMATCH (n) RETURN COUNT(n) AS c;\n\nCypher Response:\n[{'c': 2}]" in texts
