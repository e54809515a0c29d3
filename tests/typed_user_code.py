"""Application code as a user of the package writes it, under strict type checking.

tests/test_stubs.py type-checks this file with mypy --strict and pyright's
strict mode against the installed stubs, and runs it: every `assert_type` below
states what a checker must infer, and `shaped` holds the value the run gives to
that same type. Each line is correct code; a checker that refuses one has a
stub that disagrees with the run time.
"""

from __future__ import annotations

import asyncio
from typing import Any, assert_type

from pydantic import ConfigDict, TypeAdapter
from vexo_core.schema import Chunk
from vexo_datastore.core.filters import FilterOperator
from vexo_datastore.data_store import InMemoryDataStore
from vexo_datastore.data_store.sql import SQLiteDataStore
from vexo_inference import HashingEMInvoker, ScriptedLMInvoker

from vexo_retrieval import BaseRetrievalError, RetrievalValueError
from vexo_retrieval.chunk_processor import DedupeChunkProcessor
from vexo_retrieval.filter_extractor import (
    FieldDescriptor,
    FieldExtractionRule,
    MetadataCatalog,
    RuleBasedFilterConfig,
    RuleBasedFilterExtractor,
)
from vexo_retrieval.query_transformer import NoOpQueryTransformer, OneToOneQueryTransformer
from vexo_retrieval.reranker.reranker import BaseReranker
from vexo_retrieval.reranker.tei_reranker import TEIReranker
from vexo_retrieval.retriever import EnsembleRetriever, FulltextRetriever, HierarchicalRetriever, VectorRetriever
from vexo_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever
from vexo_retrieval.retriever.hierarchical_retriever import ConstraintMode, HierarchicalRetrieverConfig, LevelConfig
from vexo_retrieval.retriever.retriever import BaseRetriever
from vexo_retrieval.utils import Fuseable, resolve_fusion_fn, weighted_reciprocal_rank


def shaped[T](value: T, expected: Any) -> T:
    """The value, after checking at run time that it holds the type a checker inferred for it."""
    TypeAdapter(expected, config=ConfigDict(arbitrary_types_allowed=True)).validate_python(value, strict=True)
    return value


class Page:
    """An item of the application's own that fusion takes: it has an id and a settable score."""

    def __init__(self, id: str) -> None:
        self._id = id
        self.score: float | None = None

    @property
    def id(self) -> str:
        return self._id


def fuseable_only(items: list[object]) -> list[Fuseable]:
    """The protocol is runtime-checkable: isinstance() picks what fusion can take."""
    return [item for item in items if isinstance(item, Fuseable)]


class Echo(BaseRetriever[list[Chunk]]):
    """A retriever of the application's own: the one hook, with the documented signature."""

    async def _retrieve_single(self, query: str | None = None, **kwargs: Any) -> list[Chunk]:
        return [Chunk(id=f"echo-{query}", content=query or "")]


class Reverse(BaseReranker):
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        return list(reversed(chunks))


async def main() -> None:
    store = InMemoryDataStore(em_invoker=HashingEMInvoker())
    await store.add_chunks(
        Chunk(id=f"tea-{i}", content=text, metadata={"topic": "tea"})
        for i, text in enumerate(["green tea is steamed", "black tea is oxidised", "oolong tea is partly oxidised"])
    )

    vector = VectorRetriever(store)
    one = shaped(await vector.retrieve("green tea", top_k=2), list[Chunk])
    assert_type(one, list[Chunk])
    batch = shaped(await vector.retrieve(["green tea", "black tea"], top_k=2), list[list[Chunk]])
    assert_type(batch, list[list[Chunk]])
    text = shaped(await FulltextRetriever(store).retrieve("tea"), list[Chunk])

    fused = shaped(weighted_reciprocal_rank([one, text], [0.5, 0.5], set_scores=True), list[Chunk])
    assert_type(fused, list[Chunk])
    pages = shaped(weighted_reciprocal_rank([[Page("a"), Page("b")], [Page("b")]], [1.0, 1.0]), list[Page])
    assert_type(pages, list[Page])
    assert len(fuseable_only([Page("a"), "not an item", *one])) == 1 + len(one)

    ensemble: EnsembleRetriever[Chunk] = EnsembleRetriever([vector, Echo()], fusion_fn=resolve_fusion_fn("rrf"))
    assert_type(shaped(await ensemble.retrieve("tea", top_k=2), list[Chunk]), list[Chunk])
    assert_type(shaped(await Echo().retrieve(["a", "b"]), list[list[Chunk]]), list[list[Chunk]])

    # A list built beforehand, of retrievers of different classes.
    children = [vector, Echo()]
    assert_type(shaped(await EnsembleRetriever(children).retrieve("tea", top_k=2), list[Chunk]), list[Chunk])

    reranked = shaped(await Reverse().rerank(one, "tea"), list[Chunk])
    assert_type(await DedupeChunkProcessor().process_chunks(reranked), list[Chunk])
    kept = await DedupeChunkProcessor().process_chunks(chunk for chunk in reranked if chunk.content)
    assert_type(shaped(kept, list[Chunk]), list[Chunk])
    # Nothing is sent before the first rerank; the time-out is in seconds.
    await TEIReranker("http://127.0.0.1:1/rerank", timeout=2.5).close()

    # An enumeration's value, as help() shows it, for the enumeration itself.
    level = LevelConfig(name="teas", retriever=vector, top_k=2, filter_key="id", constrain_by="previous")
    assert_type(shaped(level.constrain_by, ConstraintMode | None), ConstraintMode | None)
    levels = HierarchicalRetrieverConfig(levels=[LevelConfig(name="all", retriever=vector, top_k=2, filter_key="id")])
    assert_type(shaped(await HierarchicalRetriever(levels).retrieve("tea"), list[Chunk]), list[Chunk])

    # A filter taken from the request goes to the retriever as it is.
    catalog = MetadataCatalog(
        fields=[FieldDescriptor(name=f"metadata.{key}", python_type=str) for key in ("topic", "kind")]
    )
    rules = RuleBasedFilterConfig(
        query=r"(?P<value>.*?) about",
        query_filter={
            "metadata.topic": FieldExtractionRule(rule=r"about (\w+)", operator=FilterOperator.EQ),
            "metadata.kind": FieldExtractionRule(rule=r"kind (\w+)", operator="eq"),
        },
    )
    extracted = await RuleBasedFilterExtractor(rules, catalog).extract("steamed leaves about tea")
    found = await vector.retrieve(extracted.query, query_filter=extracted.query_filter, top_k=1)
    assert_type(shaped(found, list[Chunk]), list[Chunk])

    first = shaped(await NoOpQueryTransformer().transform(["a", "b"], return_str=True), str | None)
    assert_type(first, str | None)
    # The flag as a variable: either shape.
    for flag in [True, False]:  # a bool, not one Literal or the other
        either = await NoOpQueryTransformer(on_error="keep").transform("a", return_str=flag)
        assert_type(shaped(either, str | None | list[str]), str | None | list[str])
    failing = OneToOneQueryTransformer(lm_invoker=ScriptedLMInvoker([RuntimeError("down")]), on_error="keep")
    assert_type(shaped(await failing.transform("green tea"), list[str]), list[str])
    # An extractor made for a structured output, as documented.
    structured = OneToOneQueryTransformer(
        lm_invoker=ScriptedLMInvoker([{"query": "steamed green tea"}]),
        extract_func=OneToOneQueryTransformer.json_extractor("query"),
    )
    assert await structured.transform("green tea") == ["steamed green tea"]

    sql = SQLiteDataStore()
    sql.execute_script("CREATE TABLE teas (name TEXT); INSERT INTO teas VALUES ('sencha');")
    for flag in [True, False]:  # a bool, not one Literal or the other
        frame_or_pair = await BasicSQLRetriever(sql).retrieve("SELECT name FROM teas", return_query=flag)
        assert isinstance(frame_or_pair, tuple) == flag

    try:
        resolve_fusion_fn("no such strategy")
    except RetrievalValueError as error:
        assert_type(error.code, str)
    except BaseRetrievalError:
        raise


if __name__ == "__main__":
    asyncio.run(main())
