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
from vexo_inference import HashingEMInvoker

from vexo_retrieval import BaseRetrievalError, RetrievalValueError
from vexo_retrieval.chunk_processor import DedupeChunkProcessor
from vexo_retrieval.filter_extractor import (
    FieldDescriptor,
    FieldExtractionRule,
    MetadataCatalog,
    RuleBasedFilterConfig,
    RuleBasedFilterExtractor,
)
from vexo_retrieval.query_transformer import NoOpQueryTransformer
from vexo_retrieval.reranker.reranker import BaseReranker
from vexo_retrieval.retriever import EnsembleRetriever, FulltextRetriever, VectorRetriever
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

    reranked = shaped(await Reverse().rerank(one, "tea"), list[Chunk])
    assert_type(await DedupeChunkProcessor().process_chunks(reranked), list[Chunk])

    # A filter taken from the request goes to the retriever as it is.
    catalog = MetadataCatalog(fields=[FieldDescriptor(name="metadata.topic", python_type=str)])
    rules = RuleBasedFilterConfig(
        query=r"(?P<value>.*?) about",
        query_filter={"metadata.topic": FieldExtractionRule(rule=r"about (\w+)", operator=FilterOperator.EQ)},
    )
    extracted = await RuleBasedFilterExtractor(rules, catalog).extract("steamed leaves about tea")
    found = await vector.retrieve(extracted.query, query_filter=extracted.query_filter, top_k=1)
    assert_type(shaped(found, list[Chunk]), list[Chunk])

    first = shaped(await NoOpQueryTransformer().transform(["a", "b"], return_str=True), str | None)
    assert_type(first, str | None)

    try:
        resolve_fusion_fn("no such strategy")
    except RetrievalValueError as error:
        assert_type(error.code, str)
    except BaseRetrievalError:
        raise


if __name__ == "__main__":
    asyncio.run(main())
