"""A data store held in memory that really searches.

* Full-text: BM25 (``k1`` 1.5, ``b`` 0.75, ``idf = ln(1 + (N - df + 0.5) / (df + 0.5))``)
  over lower-cased Unicode word tokens; the score is the BM25 score, and only
  chunks that share at least one term with the query are returned. Without a
  query the search lists the chunks that pass the filter, in insertion order,
  with no score.
* Vector: cosine similarity between the query's embedding and each chunk's
  embedding, both made by the store's embedding invoker. Chunks are embedded
  lazily, once, on the first vector search after they were added. Byte content
  is embedded as an attachment when the invoker supports its kind, and is
  otherwise left out of vector search.
* Hybrid: reciprocal-rank fusion of the two rankings over the chunks that pass
  the filter, ``score = sum(weight / (rank_constant + rank))``.

Every search applies the filter first, ranks (best first, ties in insertion
order), orders by ``options.order_by`` when it is set, and keeps
``options.limit`` results (``DEFAULT_TOP_K`` without options or limit). Results
are new ``Chunk`` copies with ``score`` set; stored chunks are never handed out
or changed. Every call, with exactly the keyword arguments it received, is
recorded in ``store.calls``.
"""

from __future__ import annotations

import asyncio
import math
import re
from collections import Counter
from collections.abc import Iterable, Sequence
from typing import Any, NamedTuple

from vexo_core.schema.chunk import Chunk
from vexo_datastore.constants import DEFAULT_RRF_RANK_CONSTANT, DEFAULT_TOP_K
from vexo_datastore.core.filters.matching import MISSING, check_filter, matches, resolve_field
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store.base import (
    BaseDataStore,
    CapabilityType,
    FulltextCapability,
    HybridCapability,
    VectorCapability,
    as_capability_types,
)

__all__ = ["InMemoryDataStore", "StoreCall", "tokenize"]

_WORD = re.compile(r"\w+")
_UNSET: Any = object()
_NOT_EMBEDDABLE: Any = object()


def tokenize(text: str) -> list[str]:
    """Lower-cased Unicode word tokens."""
    return _WORD.findall(text.casefold())


class StoreCall(NamedTuple):
    """One search call as the store received it."""

    capability: str
    method: str
    kwargs: dict[str, Any]


def _unit_scaled(values: list[float]) -> list[float]:
    """``values`` scaled by a power of two to a largest magnitude in [0.5, 1): the
    squares of very large or very small components would overflow or underflow
    in the cosine, and a power of two changes no ratio between them."""
    largest = max(abs(value) for value in values)
    if largest == 0.0:
        return values
    exponent = math.frexp(largest)[1]
    return [math.ldexp(value, -exponent) for value in values]


def _cosine(left: Sequence[float], right: Sequence[float]) -> float:
    dot = 0.0
    left_norm = 0.0
    right_norm = 0.0
    for a, b in zip(left, right):
        dot += a * b
        left_norm += a * a
        right_norm += b * b
    if left_norm == 0.0 or right_norm == 0.0:
        return 0.0
    return dot / math.sqrt(left_norm * right_norm)


def _check_vector(vector: Any, what: str) -> list[float]:
    """The vector's numbers as floats, at the scale the cosine needs (see _unit_scaled)."""
    if isinstance(vector, (str, bytes)) or not isinstance(vector, Sequence):
        raise TypeError(f"{what} must be a list of numbers, got {type(vector).__name__}.")
    if not vector:
        raise ValueError(f"{what} must not be empty.")
    values: list[float] = []
    for item in vector:
        if isinstance(item, bool) or not isinstance(item, (int, float)):
            raise TypeError(f"{what} must hold numbers only, got {type(item).__name__}.")
        if not math.isfinite(item):
            raise ValueError(f"{what} must hold finite numbers only.")
        values.append(float(item))
    return _unit_scaled(values)


class _Handle:
    def __init__(self, store: "InMemoryDataStore", capability: CapabilityType) -> None:
        self._store = store
        self._capability = capability

    def _record(self, method: str, **given: Any) -> dict[str, Any]:
        kwargs = {name: value for name, value in given.items() if value is not _UNSET}
        extra = kwargs.pop("kwargs", {})
        kwargs.update(extra)
        self._store.calls.append(StoreCall(self._capability.value, method, dict(kwargs)))
        return kwargs

    @staticmethod
    async def _round_trip() -> None:
        # A store answers over the network: every search gives the loop a turn
        # before its answer, so callers cannot lean on it finishing at once.
        await asyncio.sleep(0)


class _VectorHandle(_Handle, VectorCapability):
    @property
    def em_invoker(self) -> Any:  # type: ignore[override]
        return self._store.em_invoker

    async def retrieve(  # type: ignore[override]
        self, query: Any = _UNSET, filters: Any = _UNSET, options: Any = _UNSET, **kwargs: Any
    ) -> list[Chunk]:
        self._record("retrieve", query=query, filters=filters, options=options, kwargs=kwargs)
        await self._round_trip()
        if query is _UNSET or query is None:
            raise TypeError("Vector search needs a query.")
        return await self._store._vector_search(query, _get(filters), _get(options))

    async def retrieve_by_vector(  # type: ignore[override]
        self, vector: Any = _UNSET, filters: Any = _UNSET, options: Any = _UNSET, **kwargs: Any
    ) -> list[Chunk]:
        self._record("retrieve_by_vector", vector=vector, filters=filters, options=options, kwargs=kwargs)
        await self._round_trip()
        if vector is _UNSET or vector is None:
            raise TypeError("retrieve_by_vector needs a vector.")
        return await self._store._vector_search_by_vector(vector, _get(filters), _get(options))


class _FulltextHandle(_Handle, FulltextCapability):
    async def retrieve(  # type: ignore[override]
        self, query: Any = _UNSET, filters: Any = _UNSET, options: Any = _UNSET, **kwargs: Any
    ) -> list[Chunk]:
        self._record("retrieve", query=query, filters=filters, options=options, kwargs=kwargs)
        await self._round_trip()
        return self._store._fulltext_search(_get(query), _get(filters), _get(options))


class _HybridHandle(_Handle, HybridCapability):
    async def retrieve(  # type: ignore[override]
        self, query: Any = _UNSET, filters: Any = _UNSET, options: Any = _UNSET, **kwargs: Any
    ) -> list[Chunk]:
        self._record("retrieve", query=query, filters=filters, options=options, kwargs=kwargs)
        await self._round_trip()
        if query is _UNSET or query is None:
            raise TypeError("Hybrid search needs a query.")
        return await self._store._hybrid_search(query, _get(filters), _get(options))


def _non_negative_number(value: Any) -> bool:
    """An int or float of at least 0 that a float holds finitely, a bool excluded."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        return 0.0 <= float(value) < math.inf
    except OverflowError:  # an int beyond the float range
        return False


def _get(value: Any) -> Any:
    return None if value is _UNSET else value


class InMemoryDataStore(BaseDataStore):
    """An in-memory chunk store with BM25 full-text, cosine vector and fused hybrid search.

    Args:
        chunks: chunks to add at once (copied; ids need not be unique).
        em_invoker: embedding invoker for vector and hybrid search.
        capabilities: the capabilities to register; by default full-text, plus
            vector and hybrid when an embedding invoker is given.
        bm25_k1, bm25_b: BM25 parameters.
        rank_constant: reciprocal-rank-fusion constant of hybrid search.
        hybrid_weights: weights of the (vector, full-text) rankings in hybrid search.
    """

    def __init__(
        self,
        chunks: Iterable[Chunk] | None = None,
        em_invoker: Any = None,
        capabilities: Iterable[CapabilityType | str] | None = None,
        bm25_k1: float = 1.5,
        bm25_b: float = 0.75,
        rank_constant: int = DEFAULT_RRF_RANK_CONSTANT,
        hybrid_weights: tuple[float, float] = (1.0, 1.0),
    ) -> None:
        super().__init__()
        if em_invoker is not None and not callable(getattr(em_invoker, "invoke", None)):
            raise TypeError(f"em_invoker must be an embedding invoker, got {type(em_invoker).__name__}.")
        for name, value in (("bm25_k1", bm25_k1), ("bm25_b", bm25_b)):
            if not _non_negative_number(value):
                raise ValueError(f"{name} must be a non-negative number, got {value!r}.")
        if bm25_b > 1:
            raise ValueError("bm25_b must be at most 1.")
        if isinstance(rank_constant, bool) or not isinstance(rank_constant, int) or rank_constant < 0:
            raise ValueError(f"rank_constant must be a non-negative integer, got {rank_constant!r}.")
        if (
            not isinstance(hybrid_weights, (tuple, list))
            or len(hybrid_weights) != 2
            or not all(_non_negative_number(w) for w in hybrid_weights)
        ):
            raise ValueError("hybrid_weights must be two non-negative numbers (vector, full-text).")

        self.em_invoker = em_invoker
        self.bm25_k1 = float(bm25_k1)
        self.bm25_b = float(bm25_b)
        self.rank_constant = rank_constant
        self.hybrid_weights = (float(hybrid_weights[0]), float(hybrid_weights[1]))
        self.calls: list[StoreCall] = []

        self._chunks: list[Chunk] = []
        self._term_counts: list[Counter[str]] = []
        self._lengths: list[int] = []
        self._document_frequency: Counter[str] = Counter()
        self._total_length = 0
        self._embeddings: list[Any] = []

        if capabilities is None:
            wanted = [CapabilityType.FULLTEXT]
            if em_invoker is not None:
                wanted = [CapabilityType.VECTOR, CapabilityType.FULLTEXT, CapabilityType.HYBRID]
        else:
            wanted = as_capability_types(capabilities)
        handles = {
            CapabilityType.VECTOR: _VectorHandle,
            CapabilityType.FULLTEXT: _FulltextHandle,
            CapabilityType.HYBRID: _HybridHandle,
        }
        for capability in wanted:
            if capability not in handles:
                raise ValueError(f"{type(self).__name__} does not offer the {capability.value} capability.")
            if capability in (CapabilityType.VECTOR, CapabilityType.HYBRID) and em_invoker is None:
                raise ValueError(f"The {capability.value} capability needs an em_invoker.")
            self.register_capability(capability, handles[capability](self, capability))

        if chunks is not None:
            self.add_chunks_sync(chunks)

    # ----------------------------------------------------------------- content

    def add_chunks_sync(self, chunks: Iterable[Chunk]) -> None:
        """Add chunks (deep copies); their embeddings are made on the next vector search."""
        if isinstance(chunks, Chunk):
            chunks = [chunks]
        if isinstance(chunks, (str, bytes)) or not isinstance(chunks, Iterable):
            raise TypeError(f"chunks must be a list of Chunk, got {type(chunks).__name__}.")
        items = list(chunks)
        for item in items:
            if not isinstance(item, Chunk):
                raise TypeError(f"chunks must be a list of Chunk, found {type(item).__name__}.")
        for item in items:
            stored = item.model_copy(deep=True)
            tokens = tokenize(stored.content) if isinstance(stored.content, str) else []
            counts = Counter(tokens)
            self._chunks.append(stored)
            self._term_counts.append(counts)
            self._lengths.append(len(tokens))
            self._total_length += len(tokens)
            self._document_frequency.update(counts.keys())
            self._embeddings.append(None)

    async def add_chunks(self, chunks: Iterable[Chunk]) -> None:
        """Add chunks (deep copies); see :meth:`add_chunks_sync`."""
        self.add_chunks_sync(chunks)

    def get_chunks(self) -> list[Chunk]:
        """Copies of the stored chunks, in insertion order."""
        return [chunk.model_copy(deep=True) for chunk in self._chunks]

    def clear_calls(self) -> None:
        self.calls.clear()

    def __len__(self) -> int:
        return len(self._chunks)

    # ----------------------------------------------------------------- helpers

    def _candidates(self, filters: Any) -> list[int]:
        check_filter(filters)
        return [index for index, chunk in enumerate(self._chunks) if matches(filters, chunk)]

    @staticmethod
    def _check_options(options: Any) -> QueryOptions:
        if options is None:
            return QueryOptions()
        if not isinstance(options, QueryOptions):
            raise TypeError(f"options must be a QueryOptions or None, got {type(options).__name__}.")
        return options

    def _finish(self, ranked: list[tuple[int, float | None]], options: QueryOptions) -> list[Chunk]:
        if options.order_by:
            ranked = self._order(ranked, options.order_by, options.order_desc)
        limit = DEFAULT_TOP_K if options.limit is None else options.limit
        return [
            self._chunks[index].model_copy(deep=True, update={"score": score}) for index, score in ranked[:limit]
        ]

    def _order(self, ranked: list[tuple[int, float | None]], field: str, descending: bool) -> list[tuple[int, float | None]]:
        def value_of(entry: tuple[int, float | None]) -> Any:
            if field == "score":
                return entry[1]
            value = resolve_field(self._chunks[entry[0]], field)
            return None if value is MISSING else value

        present = [entry for entry in ranked if value_of(entry) is not None]
        absent = [entry for entry in ranked if value_of(entry) is None]
        try:
            present.sort(key=value_of, reverse=descending)
        except TypeError:
            raise ValueError(f"Cannot order by {field!r}: its values are of kinds that do not compare.") from None
        return present + absent

    # ----------------------------------------------------------------- full-text

    def _bm25_scores(self, query: str, candidates: list[int]) -> list[tuple[int, float]]:
        terms = list(dict.fromkeys(tokenize(query)))
        if not terms:
            return []
        total = len(self._chunks)
        average = self._total_length / total if total else 0.0
        k1, b = self.bm25_k1, self.bm25_b
        idf = {
            term: math.log(1.0 + (total - self._document_frequency[term] + 0.5) / (self._document_frequency[term] + 0.5))
            for term in terms
        }
        scored: list[tuple[int, float]] = []
        for index in candidates:
            counts = self._term_counts[index]
            relative_length = self._lengths[index] / average if average else 0.0
            score = 0.0
            matched = False
            for term in terms:
                frequency = counts.get(term, 0)
                if not frequency:
                    continue
                matched = True
                score += idf[term] * frequency * (k1 + 1) / (frequency + k1 * (1 - b + b * relative_length))
            if matched:
                scored.append((index, score))
        scored.sort(key=lambda entry: entry[1], reverse=True)
        return scored

    def _fulltext_search(self, query: Any, filters: Any, options: Any) -> list[Chunk]:
        if query is not None and not isinstance(query, str):
            raise TypeError(f"A full-text query must be a string or None, got {type(query).__name__}.")
        options = self._check_options(options)
        candidates = self._candidates(filters)
        if query is None:
            return self._finish([(index, None) for index in candidates], options)
        return self._finish(list(self._bm25_scores(query, candidates)), options)

    # ----------------------------------------------------------------- vector

    async def _ensure_embeddings(self) -> None:
        pending = [index for index, vector in enumerate(self._embeddings) if vector is None]
        if not pending:
            return
        texts = [index for index in pending if isinstance(self._chunks[index].content, str)]
        if texts:
            vectors = await self.em_invoker.invoke([self._chunks[index].content for index in texts])
            if not isinstance(vectors, list) or len(vectors) != len(texts):
                raise RuntimeError("The embedding invoker returned a different number of vectors than texts.")
            for index, vector in zip(texts, vectors):
                self._embeddings[index] = _check_vector(vector, "A chunk embedding")
        for index in pending:
            if index in texts:
                continue
            self._embeddings[index] = await self._embed_bytes(self._chunks[index])

    async def _embed_bytes(self, chunk: Chunk) -> Any:
        supported = getattr(self.em_invoker, "_supported_attachments", None) or set()
        if not supported:
            return _NOT_EMBEDDABLE
        from vexo_inference.schema.attachment import Attachment

        mime_type = chunk.metadata.get("mime_type")
        attachment = Attachment.from_bytes(chunk.content, mime_type=mime_type if isinstance(mime_type, str) else None)
        if attachment.kind not in supported:
            return _NOT_EMBEDDABLE
        return _check_vector(await self.em_invoker.invoke(attachment), "A chunk embedding")

    async def _embed_query(self, query: Any) -> list[float]:
        if isinstance(query, list):
            raise TypeError("A vector search takes one query; search once per query for a batch.")
        return _check_vector(await self.em_invoker.invoke(query), "The query embedding")

    def _cosine_ranking(self, vector: list[float], candidates: list[int]) -> list[tuple[int, float]]:
        scored: list[tuple[int, float]] = []
        for index in candidates:
            embedding = self._embeddings[index]
            if embedding is _NOT_EMBEDDABLE or embedding is None:
                continue
            if len(embedding) != len(vector):
                raise ValueError(
                    f"The query vector has {len(vector)} dimensions but the stored embeddings have {len(embedding)}."
                )
            scored.append((index, _cosine(vector, embedding)))
        scored.sort(key=lambda entry: entry[1], reverse=True)
        return scored

    async def _vector_search(self, query: Any, filters: Any, options: Any) -> list[Chunk]:
        options = self._check_options(options)
        candidates = self._candidates(filters)
        vector = await self._embed_query(query)
        await self._ensure_embeddings()
        return self._finish(list(self._cosine_ranking(vector, candidates)), options)

    async def _vector_search_by_vector(self, vector: Any, filters: Any, options: Any) -> list[Chunk]:
        vector = _check_vector(vector, "vector")
        options = self._check_options(options)
        candidates = self._candidates(filters)
        await self._ensure_embeddings()
        return self._finish(list(self._cosine_ranking(vector, candidates)), options)

    # ----------------------------------------------------------------- hybrid

    async def _hybrid_search(self, query: Any, filters: Any, options: Any) -> list[Chunk]:
        if not isinstance(query, str):
            raise TypeError(f"A hybrid query must be a string, got {type(query).__name__}.")
        options = self._check_options(options)
        candidates = self._candidates(filters)
        vector = await self._embed_query(query)
        await self._ensure_embeddings()
        vector_weight, text_weight = self.hybrid_weights
        fused: dict[int, float] = {}
        for weight, ranking in (
            (vector_weight, self._cosine_ranking(vector, candidates)),
            (text_weight, self._bm25_scores(query, candidates)),
        ):
            for rank, (index, _score) in enumerate(ranking, start=1):
                fused[index] = fused.get(index, 0.0) + weight / (self.rank_constant + rank)
        ranked = sorted(fused.items(), key=lambda entry: (-entry[1], entry[0]))
        return self._finish(list(ranked), options)
