"""Retrieval over a small built-in corpus on the in-memory data store.

Run: .venv/bin/python examples/quickstart.py
"""

import asyncio

from vexo_core.constants import DefaultChunkMetadata
from vexo_core.schema import Chunk
from vexo_datastore.data_store import InMemoryDataStore
from vexo_inference import HashingEMInvoker

from vexo_retrieval import RetrievalValueError
from vexo_retrieval.chunk_processor import DedupeChunkProcessor, MergingChunkProcessor
from vexo_retrieval.utils import resolve_fusion_fn, weighted_reciprocal_rank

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

# The three tea passages are consecutive chunks of one document: each names its neighbours.
TEA_DOCUMENT = ["tea-1", "tea-2", "tea-3"]


def metadata_of(id_: str, topic: str) -> dict:
    metadata = {"topic": topic}
    if id_ in TEA_DOCUMENT:
        i = TEA_DOCUMENT.index(id_)
        if i > 0:
            metadata[DefaultChunkMetadata.PREV_CHUNK_ID] = TEA_DOCUMENT[i - 1]
        if i < len(TEA_DOCUMENT) - 1:
            metadata[DefaultChunkMetadata.NEXT_CHUNK_ID] = TEA_DOCUMENT[i + 1]
    return metadata


async def main() -> None:
    store = InMemoryDataStore(em_invoker=HashingEMInvoker())
    await store.add_chunks(
        Chunk(id=id_, content=text, metadata=metadata_of(id_, topic)) for id_, text, topic in CORPUS
    )
    query = "how hot should the water be for green tea"

    by_vector = await store.vector.retrieve(query=query, filters=None, options=None)
    by_text = await store.fulltext.retrieve(query=query, filters=None, options=None)
    print(f"query: {query!r}")
    print("vector search:   ", [c.id for c in by_vector[:5]])
    print("full-text search:", [c.id for c in by_text[:5]])

    # Weighted reciprocal rank fusion of the two rankings; the fused score is written into each chunk.
    fused = weighted_reciprocal_rank([by_vector, by_text], [0.6, 0.4], set_scores=True)
    print("fused (0.6 vector, 0.4 full-text):")
    for chunk in fused[:5]:
        print(f"  {chunk.score:.5f}  {chunk.id:9} {chunk.content[:60]}")

    # Strategies by name, as composite retrievers choose them.
    concat = resolve_fusion_fn("concat")
    print("concatenated, first occurrence kept:", [c.id for c in concat([by_text, by_vector])][:6])
    try:
        resolve_fusion_fn("best")
    except RetrievalValueError as error:
        print(f"{error.code}: {error.message}")

    # Post-processing. A passage stored twice under two ids is kept once, the
    # copy recorded under "dupes"; then neighbouring chunks of one document
    # become one chunk, and the copy's own chunk, which that one covers, is dropped.
    copy = Chunk(id="tea-2-copy", content=CORPUS[1][1], metadata={"topic": "tea"})
    unique = await DedupeChunkProcessor().process_chunks([*fused, copy])
    print("after duplicate removal:", [c.id for c in unique])
    print("  tea-2 carries its duplicates:", list(next(c for c in unique if c.id == "tea-2").metadata["dupes"]))
    merged = await MergingChunkProcessor().process_chunks(unique)
    print("after merging neighbours:")
    for chunk in merged:
        print(f"  {chunk.id:20} {chunk.metadata['merged_ids']}")
    document = next(c for c in merged if len(c.metadata["merged_ids"]) > 1)
    print(document.content)


if __name__ == "__main__":
    asyncio.run(main())
