"""Retrieval over a small built-in corpus on the in-memory data store.

Run: .venv/bin/python examples/quickstart.py

It shows, each with what it prints: vector, full-text and hybrid search (one
query, a batch, a threshold, a filter); query expansion; a filter taken from
the request by rules; parent documents; rank fusion, the ensemble and the
hierarchical retriever; reranking by embedding similarity and by a local rerank
service; duplicate removal and the merging of neighbouring chunks; then SQL with
a model's correction (SQLite), PII-aware retrieval, web search through the
client's in-process service, and a knowledge graph (only with llama-index-core
installed; skipped otherwise). Everything runs locally, with scripted and
hashing stand-in models: no network, nothing downloaded.
"""

import asyncio
import contextlib
import importlib.util
from typing import Any, cast

from aiohttp import web
from vexo_core.constants import DefaultChunkMetadata
from vexo_core.schema import Chunk
from vexo_datastore.core.filters import FilterClause, FilterOperator, eq
import pandas as pd
from vexo_datastore.data_store import InMemoryDataStore
from vexo_datastore.data_store.sql import SQLiteDataStore
from vexo_inference import HashingEMInvoker, LMRequestProcessor, ScriptedLMInvoker
from nimbrel_sdk import InMemoryWebSearchBackend, register_backend

from vexo_retrieval import RetrievalValueError
from vexo_retrieval.chunk_processor import DedupeChunkProcessor, MergingChunkProcessor
from vexo_retrieval.filter_extractor import (
    FieldDescriptor,
    FieldExtractionRule,
    MetadataCatalog,
    RuleBasedFilterConfig,
    RuleBasedFilterExtractor,
)
from vexo_retrieval.query_transformer import OneToManyQueryTransformer
from vexo_retrieval.reranker import SimilarityReranker, TEIReranker
from vexo_retrieval.retriever import (
    EnsembleRetriever,
    FulltextRetriever,
    HierarchicalRetriever,
    HybridRetriever,
    ParentDocumentRetriever,
    PIIAwareRetriever,
    VectorRetriever,
)
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vexo_retrieval.retriever.hierarchical_retriever import ConstraintMode, HierarchicalRetrieverConfig, LevelConfig
from vexo_retrieval.retriever.nimbrel_retriever import NimbrelWebRetriever
from vexo_retrieval.retriever.pii_resolver import MetadataPIIResolver
from vexo_retrieval.utils import resolve_fusion_fn, weighted_reciprocal_rank

# Each chunk belongs to a guide: the parent document of the parent-document example.
CORPUS = [
    ("tea-1", "Green tea is steamed or pan-fired soon after picking, which keeps its leaves green.", "tea"),
    ("tea-2", "Black tea leaves are fully oxidised before drying, giving a dark and strong cup.", "tea"),
    ("tea-3", "Oolong tea sits between green and black tea: its leaves are partly oxidised.", "tea"),
    ("coffee-1", "Espresso forces hot water through finely ground coffee under high pressure.", "coffee"),
    ("coffee-2", "Cold brew coffee steeps coarse grounds in cold water for twelve hours or more.", "coffee"),
    ("coffee-3", "Arabica and robusta are the two coffee species grown for most of the world's coffee.", "coffee"),
    ("water-1", "Water for green tea should be well below boiling, around seventy to eighty degrees.", "tea"),
    ("water-2", "Hard water leaves mineral deposits and can dull the taste of both tea and coffee.", "general"),
]

GUIDES = {
    "tea": "The tea guide: kinds of tea, how they are made and how to brew them.",
    "coffee": "The coffee guide: species, roasting and ways of brewing.",
    "general": "The kitchen guide: water, kettles and cleaning.",
}


# The three tea passages are consecutive chunks of one document: each names its neighbours.
TEA_DOCUMENT = ["tea-1", "tea-2", "tea-3"]


def metadata_of(id_: str, topic: str) -> dict:
    metadata = {"topic": topic, "parent_chunk": f"guide-{topic}"}
    if id_ in TEA_DOCUMENT:
        i = TEA_DOCUMENT.index(id_)
        if i > 0:
            metadata[DefaultChunkMetadata.PREV_CHUNK_ID] = TEA_DOCUMENT[i - 1]
        if i < len(TEA_DOCUMENT) - 1:
            metadata[DefaultChunkMetadata.NEXT_CHUNK_ID] = TEA_DOCUMENT[i + 1]
    return metadata


def ids(chunks):
    return [c.id for c in chunks]


@contextlib.asynccontextmanager
async def local_rerank_service():
    """A stand-in rerank service on 127.0.0.1: ranks the texts by the query words they share."""

    async def rerank(request):
        body = await request.json()
        words = set(body["query"].lower().split())
        shared = [len(words & set(text.lower().split())) for text in body["texts"]]
        order = sorted(range(len(shared)), key=lambda i: -shared[i])
        return web.json_response([{"index": i, "score": shared[i]} for i in order])

    app = web.Application()
    app.router.add_post("/rerank", rerank)
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", 0).start()
    try:
        yield f"http://127.0.0.1:{runner.addresses[0][1]}"
    finally:
        await runner.cleanup()


def preview(chunk: Chunk) -> str:
    """The start of a chunk's text (content may also be the bytes of a media chunk)."""
    content = chunk.content
    return (content if isinstance(content, str) else content.decode(errors="replace"))[:60]


async def main() -> None:
    store = InMemoryDataStore(em_invoker=HashingEMInvoker())
    await store.add_chunks(
        Chunk(id=id_, content=text, metadata=metadata_of(id_, topic)) for id_, text, topic in CORPUS
    )
    guides = InMemoryDataStore()
    await guides.add_chunks(Chunk(id=f"guide-{topic}", content=text) for topic, text in GUIDES.items())
    query = "how hot should the water be for green tea"
    print(f"query: {query!r}")

    # Retrievers over the store's vector, full-text and hybrid search.
    by_vector = await VectorRetriever(store).retrieve(query, top_k=5)
    by_text = await FulltextRetriever(store).retrieve(query, top_k=5)
    print("vector search:   ", ids(by_vector))
    print("full-text search:", ids(by_text))
    print("hybrid search:   ", ids(await HybridRetriever(store).retrieve(query, top_k=5)))

    # A batch of queries runs concurrently; a threshold keeps only well-scored chunks.
    batch = await VectorRetriever(store).retrieve(["espresso pressure", "oxidised leaves"], top_k=3, threshold=0.2)
    print("batch with threshold 0.2:", [ids(result) for result in batch])

    # Query expansion: a language model (here a scripted local one) rewrites the
    # question into several queries, and the list is retrieved as a batch.
    expander = OneToManyQueryTransformer(
        lm_invoker=ScriptedLMInvoker({query: ["green tea water temperature", "brew green tea below boiling"]})
    )
    expansions = await expander.transform(query)
    print("expanded queries:", expansions)
    for expansion, result in zip(expansions, await VectorRetriever(store).retrieve(expansions, top_k=2)):
        print(f"  {expansion!r}: {ids(result)}")

    # A filter restricts the search to matching metadata.
    coffee_only = await VectorRetriever(store).retrieve(query, query_filter=eq("metadata.topic", "coffee"), top_k=3)
    print("coffee chunks only:", ids(coffee_only))

    # The filter can come from the query itself: rules pull the search text and
    # the topic out of a natural-language request, checked against a catalogue
    # of the store's metadata, and the retriever gets both.
    catalog = MetadataCatalog(
        fields=[FieldDescriptor(name="metadata.topic", python_type=str, allowed_values=["tea", "coffee", "general"])]
    )
    rules = RuleBasedFilterConfig(
        query=r"(?P<value>.*?)\s+in the \w+ guide",
        query_filter={"metadata.topic": FieldExtractionRule(rule=r"in the (\w+) guide", operator=FilterOperator.EQ)},
    )
    request = "brewing with cold water in the coffee guide"
    extracted = await RuleBasedFilterExtractor(rules, catalog).extract(request)
    assert extracted.query_filter is not None
    clauses = [(c.key, c.operator.value, c.value) for c in extracted.query_filter.filters if isinstance(c, FilterClause)]
    print(f"extracted from {request!r}: search {extracted.query!r}, filter {clauses}")
    print("  without the filter:", ids(await VectorRetriever(store).retrieve(extracted.query, top_k=3)))
    found = await VectorRetriever(store).retrieve(extracted.query, query_filter=extracted.query_filter, top_k=3)
    print("  with it:           ", ids(found))

    # Children found by vector search are replaced by the guides they belong to.
    parents = await ParentDocumentRetriever(store, guides).retrieve(query, top_k=5)
    print("parent documents:", ids(parents))

    # Weighted reciprocal rank fusion of the two rankings; the fused score is written into each chunk.
    fused = weighted_reciprocal_rank([by_vector, by_text], [0.6, 0.4], set_scores=True)
    print("fused (0.6 vector, 0.4 full-text):")
    for chunk in fused[:5]:
        print(f"  {chunk.score:.5f}  {chunk.id:9} {preview(chunk)}")

    # An ensemble asks both retrievers at once (each for its share of top_k) and fuses their rankings.
    ensemble: EnsembleRetriever[Chunk] = EnsembleRetriever(
        [VectorRetriever(store), FulltextRetriever(store)], weights=[0.6, 0.4]
    )
    print("ensemble of vector and full-text search:")
    for chunk in await ensemble.retrieve(query, top_k=4):
        print(f"  {chunk.score:.5f}  {chunk.id:9} {preview(chunk)}")

    # Reranking the full-text hits: by embedding similarity with the local model,
    # then by a rerank service (here a local stand-in speaking the TEI protocol).
    print("reranked by embedding similarity:", ids(await SimilarityReranker(HashingEMInvoker()).rerank(by_text, query)))
    async with local_rerank_service() as url:
        service = TEIReranker(url)
        try:
            print("reranked by the rerank service:", ids(await service.rerank(by_text, query)))
        finally:
            await service.close()

    # Coarse to fine: find the guides first, then search only the chunks of the guides found.
    hierarchy = HierarchicalRetriever(
        HierarchicalRetrieverConfig(
            levels=[
                LevelConfig(name="guide", retriever=FulltextRetriever(guides), top_k=1, filter_key="parent_chunk"),
                LevelConfig(
                    name="chunk",
                    retriever=VectorRetriever(store),
                    top_k=3,
                    filter_key="parent_chunk",
                    constrain_by=ConstraintMode.PREVIOUS,
                ),
            ]
        )
    )
    print("chunks of the best-matching guide:", ids(await hierarchy.retrieve("green tea brewing guide")))

    # Strategies by name, as composite retrievers choose them.
    concat = resolve_fusion_fn("concat")
    concatenated = cast(list[Chunk], concat([by_text, by_vector]))  # "concat" gives one flat list
    print("concatenated, first occurrence kept:", [c.id for c in concatenated][:6])
    try:
        resolve_fusion_fn("best")
    except RetrievalValueError as error:
        print(f"{error.code}: {error.message}")

    # Post-processing. Retrieval can return one passage twice (here a copy of
    # tea-2 stored under another id) and neighbouring chunks of one document.
    # The copy is kept once, recorded under "dupes"; then the neighbours become
    # one chunk, and the copy's own chunk, which that one covers, is dropped.
    hits = await VectorRetriever(store).retrieve("green, black and oolong tea leaves", top_k=len(CORPUS))
    copy = Chunk(id="tea-2-copy", content=CORPUS[1][1], metadata={"topic": "tea"})
    unique = await DedupeChunkProcessor().process_chunks([*hits, copy])
    print("after duplicate removal:", ids(unique))
    print("  tea-2 carries its duplicates:", list(next(c for c in unique if c.id == "tea-2").metadata["dupes"]))
    merged = await MergingChunkProcessor().process_chunks(unique)
    print("after merging neighbours:")
    for chunk in merged:
        print(f"  {chunk.id:20} {chunk.metadata['merged_ids']}")
    document = next(c for c in merged if len(c.metadata["merged_ids"]) > 1)
    print(document.content)

    await sql_example()
    await pii_example()
    await web_search_example()
    await graph_example()


async def pii_example() -> None:
    """Retrieval over anonymised notes: names became tokens when the notes were
    indexed; each note lists its people and carries its own map back to them."""
    notes = [
        ("hr-1", "<PERSON_1> starts parental leave on 3 March.", {"<PERSON_1>": "Ann Lee"}),
        ("hr-2", "<PERSON_1> moves to the Lisbon office in June.", {"<PERSON_1>": "Ann Lee"}),
        ("hr-3", "<PERSON_1> starts parental leave on 12 May.", {"<PERSON_1>": "Bo Chen"}),
        ("hr-4", "The Lisbon office opens a second floor in June.", {}),
    ]
    store = InMemoryDataStore(em_invoker=HashingEMInvoker())
    await store.add_chunks(
        Chunk(id=id_, content=text, metadata={"entities": list(names.values()), "pii_map": names})
        for id_, text, names in notes
    )
    retriever = PIIAwareRetriever(store, MetadataPIIResolver())
    query = "When does Ann Lee start parental leave?"
    # The caller's map masks the name: the store never sees it. One search is
    # restricted to notes about Ann Lee, one is not; their rankings are fused.
    chunks = await retriever.retrieve(query, pii_map={"Ann Lee": "<PERSON_1>"}, top_k=3)
    print(f"question: {query!r}")
    for call in store.calls:
        where = "the notes about the people named" if call.kwargs["filters"] else "all notes"
        print(f"  searched {call.kwargs['query']!r} in {where}")
    print("  restored from each note's own map, with its search score:")
    for chunk in chunks:
        print(f"  {chunk.score:.3f}  {chunk.id} ", chunk.content)


async def sql_example() -> None:
    """A question answered by SQL over a small SQLite table; the first statement
    names a column that does not exist, and the (scripted) model corrects it."""
    teas = pd.DataFrame(
        {
            "name": ["sencha", "gyokuro", "assam", "darjeeling", "tieguanyin"],
            "kind": ["green", "green", "black", "black", "oolong"],
            "price": [12.0, 30.0, 8.5, 14.0, 18.0],
        }
    )
    store = SQLiteDataStore(tables={"teas": teas})
    # A real model would write the correction from the prompt; this one has it scripted.
    model = ScriptedLMInvoker(["```sql\nSELECT name, price FROM teas WHERE kind = :kind ORDER BY price\n```"])
    fixer = LMRequestProcessor(
        model,
        system_template="Fix the SQL query. Table teas(name, kind, price). Answer with SQL only.",
        user_template="Query: {query}\nError: {error_message}",
    )
    retriever = BasicSQLRetriever(store, fixer, max_retries=1)
    print("question: which green teas are there, cheapest first?")
    sql, frame = await retriever.retrieve(
        "SELECT name, cost FROM teas WHERE kind = :kind ORDER BY cost", params={"kind": "green"}, return_query=True
    )
    print("  the model was told:", fixer.calls[0]["error_message"])
    print("  executed:", sql)
    print(frame.to_string(index=False))


async def web_search_example() -> None:
    """Web search through the client's in-process stand-in of the service (no network):
    results and page snippets come back as chunks."""
    service = InMemoryWebSearchBackend(token="example-token")
    service.add_page(
        "https://tea.example.com/green",
        "Brewing green tea",
        "Green tea wants water well below boiling, around seventy-five degrees. Steep it for two minutes at most.",
    )
    service.add_page("https://tea.example.com/black", "Brewing black tea", "Black tea takes water just off the boil.")
    service.add_page("https://coffee.example.org/espresso", "Espresso", "Espresso forces hot water through coffee.")
    register_backend("memory://web-search", service)
    web = await NimbrelWebRetriever.create(base_url="memory://web-search", token="example-token")
    print("web search: green tea water temperature")
    for chunk in await web.retrieve("green tea water temperature", top_k=2):
        print(f"  {chunk.score:.2f}  {chunk.metadata['source']}  {chunk.metadata['title']!r}")
    print("  pages of tea.example.com:", await web.map_website("tea.example.com"))
    steep = await web.get_page_snippets("how long to steep", "https://tea.example.com/green", snippet_style="sentence")
    print("  snippet:", steep[0].content)


async def graph_example() -> None:
    """A small in-memory property graph of teas, searched through the entities a
    local stand-in model names for the question (llama-index-core, optional)."""
    if importlib.util.find_spec("llama_index") is None:
        print("knowledge graph: skipped (pip install llama-index-core)")
        return
    from llama_index.core.graph_stores import SimplePropertyGraphStore
    from llama_index.core.graph_stores.types import EntityNode, Relation
    from llama_index.core.indices.property_graph import LLMSynonymRetriever, PGRetriever
    from llama_index.core.llms import CompletionResponse, CustomLLM, LLMMetadata
    from llama_index.core.llms.callbacks import llm_completion_callback

    from vexo_retrieval.retriever import LlamaIndexGraphRAGRetriever

    class KeywordModel(CustomLLM):
        """Asked for the question's keywords, names the two green teas."""

        @property
        def metadata(self) -> LLMMetadata:
            return LLMMetadata()

        @llm_completion_callback()
        def complete(self, prompt: str, formatted: bool = False, **kwargs: Any) -> CompletionResponse:
            return CompletionResponse(text="Sencha^Gyokuro")

        @llm_completion_callback()
        def stream_complete(self, prompt: str, formatted: bool = False, **kwargs: Any) -> Any:
            raise NotImplementedError

    graph = SimplePropertyGraphStore()
    sencha, gyokuro = EntityNode(name="Sencha", label="TEA"), EntityNode(name="Gyokuro", label="TEA")
    japan, shade = EntityNode(name="Japan", label="COUNTRY"), EntityNode(name="shade", label="METHOD")
    graph.upsert_nodes([sencha, gyokuro, japan, shade])
    graph.upsert_relations(
        [
            Relation(label="GROWN_IN", source_id=sencha.id, target_id=japan.id),
            Relation(label="GROWN_IN", source_id=gyokuro.id, target_id=japan.id),
            Relation(label="GROWN_UNDER", source_id=gyokuro.id, target_id=shade.id),
        ]
    )
    keywords = LLMSynonymRetriever(graph, llm=KeywordModel(), include_text=False)
    retriever = LlamaIndexGraphRAGRetriever(graph, property_graph_retriever=PGRetriever([keywords]))
    print("knowledge graph: which Japanese green teas are there?")
    facts = cast(list[str], await retriever.retrieve("Which Japanese green teas are there?", return_type="strings"))
    for fact in sorted(facts):
        print(f"  {fact}")


if __name__ == "__main__":
    asyncio.run(main())
