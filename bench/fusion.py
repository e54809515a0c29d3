"""Rank fusion, the coroutine bridge and the ensemble retriever, against plain Python doing the same work.

Run: .venv/bin/python bench/fusion.py   (add --quick for a short run)

Every figure is a ratio from one run: the plain-Python rule's time divided by
the library's (above 1: the library is faster), and the library's time divided
by the floor (the time to only read every id and write every score).
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import math
import random
import sys
import time
from collections import defaultdict
from itertools import chain
from pathlib import Path
from typing import Protocol, runtime_checkable

# The test extension, built by scripts/setup, is not installed.
sys.path.append(str(Path(__file__).resolve().parent.parent / "build" / "testing"))

from vexo_core.schema import Chunk
from vexo_datastore.constants import DEFAULT_TOP_K

import vexo_testing  # the test extension: its probes measure the bridge and the floor
from vexo_retrieval.retriever import EnsembleRetriever
from vexo_retrieval.utils import concat_fusion, weighted_reciprocal_rank


class Light:
    """The lightest object that can be fused."""

    __slots__ = ("id", "score")

    def __init__(self, id: str) -> None:
        self.id = id
        self.score = None


# --- the plain-Python rules --------------------------------------------------


def py_unique_by_key(iterable, key):
    seen = set()
    for element in iterable:
        k = key(element)
        if k in seen:
            continue
        seen.add(k)
        yield element


def py_weighted_reciprocal_rank(doc_lists, weights, rank_constant=60, set_scores=False):
    if not doc_lists:
        return []
    rrf_score: dict[str, float] = defaultdict(float)
    for doc_list, weight in zip(doc_lists, weights):
        for rank, doc in enumerate(doc_list, start=1):
            rrf_score[doc.id] += weight / (rank + rank_constant)
    all_docs = chain.from_iterable(doc_lists)
    fused = sorted(py_unique_by_key(all_docs, lambda d: d.id), key=lambda d: rrf_score[d.id], reverse=True)
    if set_scores:
        for doc in fused:
            doc.score = rrf_score[doc.id]
    return fused


def py_concat_fusion(chunk_lists, **kwargs):
    seen = set()
    out = []
    for chunk_list in chunk_lists:
        for item in chunk_list:
            if item.id not in seen:
                seen.add(item.id)
                out.append(item)
    return out


# --- inputs ------------------------------------------------------------------


def make_lists(n_lists: int, size: int, factory, seed: int = 7):
    """n_lists ranked lists of `size` items; about half of each list's ids also stand in others."""
    rng = random.Random(seed)
    shared = [f"shared-{i}" for i in range(size)]
    lists = []
    for li in range(n_lists):
        ids = rng.sample(shared, size // 2) + [f"own-{li}-{i}" for i in range(size - size // 2)]
        rng.shuffle(ids)
        lists.append([factory(i) for i in ids])
    return lists


def chunk_factory(id: str) -> Chunk:
    return Chunk(id=id, content="text of " + id)


def best_time(fn, repeat: int, before=None) -> float:
    """The best of `repeat` runs of fn; `before`, if given, runs untimed ahead of each."""
    best = float("inf")
    for _ in range(repeat):
        if before is not None:
            before()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def bench_fusion(quick: bool) -> None:
    sizes = [(4, 100), (10, 10_000)] if quick else [(4, 100), (10, 10_000), (100, 10_000)]
    print("fusion: plain-Python time / library time (higher is better); library time / floor")
    print(f"{'items':>6} {'lists x size':>14} {'wrr py/lib':>11} {'concat py/lib':>14} {'wrr lib/floor':>14}")
    for kind, factory in (("light", Light), ("Chunk", chunk_factory)):
        for n_lists, size in sizes:
            lists = make_lists(n_lists, size, factory)
            weights = [1.0 / n_lists] * n_lists
            total = n_lists * size
            repeat = 3 if total >= 1_000_000 else (5 if total >= 50_000 else 200)
            lib = best_time(lambda: weighted_reciprocal_rank(lists, weights, set_scores=True), repeat)
            py = best_time(lambda: py_weighted_reciprocal_rank(lists, weights, set_scores=True), repeat)
            c_lib = best_time(lambda: concat_fusion(lists), repeat)
            c_py = best_time(lambda: py_concat_fusion(lists), repeat)
            floor = best_time(lambda: vexo_testing.touch_ids_and_scores(lists), repeat)
            print(
                f"{kind:>6} {f'{n_lists} x {size}':>14} {py / lib:>10.2f}x {c_py / c_lib:>13.2f}x {lib / floor:>13.2f}x"
            )


# --- the coroutine bridge ----------------------------------------------------


async def trivial():
    return 1


async def py_await_one(awaitable):
    return await awaitable


async def sequential(await_one, n):
    for _ in range(n):
        await await_one(trivial())


async def gathered(await_one, n):
    await asyncio.gather(*(await_one(trivial()) for _ in range(n)))


def bench_bridge(quick: bool) -> None:
    n_seq = 20_000 if quick else 100_000
    n_gather = 10_000
    repeat = 3 if quick else 5

    def timed(coro_fn, await_one, n):
        return best_time(lambda: asyncio.run(coro_fn(await_one, n)), repeat)

    seq_cpp = timed(sequential, vexo_testing.await_one, n_seq)
    seq_py = timed(sequential, py_await_one, n_seq)
    gat_cpp = timed(gathered, vexo_testing.await_one, n_gather)
    gat_py = timed(gathered, py_await_one, n_gather)
    print("coroutine bridge: library time / pure-Python time (lower is better)")
    print(f"  {n_seq} sequential awaits: {seq_cpp / seq_py:.2f}x")
    print(f"  gather of {n_gather}:       {gat_cpp / gat_py:.2f}x")


# --- the ensemble retriever end to end ---------------------------------------


class InstantChild:
    """A child retriever that answers at once with a prepared ranked list."""

    def __init__(self, items) -> None:
        self.items = items

    async def retrieve(self, query, **kwargs):
        return self.items


@runtime_checkable
class PyFuseable(Protocol):
    @property
    def id(self) -> str: ...

    @property
    def score(self) -> float | None: ...

    @score.setter
    def score(self, value: float) -> None: ...


def py_rrf_fusion(chunk_lists, **kwargs):
    if not chunk_lists:
        return []
    weights = kwargs.get("weights") or [1.0 / len(chunk_lists)] * len(chunk_lists)
    rank_constant = kwargs.get("rank_constant", 60)
    return py_weighted_reciprocal_rank(chunk_lists, weights, rank_constant=rank_constant, set_scores=True)


class PyEnsemble:
    """The ensemble's rules in plain Python: per-child count, gather, output check, rrf, cut, threshold, guard."""

    def __init__(self, retrievers, weights=None, rank_constant=60, min_candidate=None):
        self._logger = logging.getLogger("PyEnsemble")
        self.retrievers = retrievers
        self.weights = weights or [1 / len(retrievers)] * len(retrievers)
        self.fusion_fn = py_rrf_fusion
        self.rank_constant = rank_constant
        self.min_candidate = 1 if min_candidate is None else int(min_candidate)

    async def retrieve(self, query=None, query_filter=None, **kwargs):
        if isinstance(query, list):
            return await asyncio.gather(
                *[self._retrieve_single(query=q, query_filter=query_filter, **kwargs) for q in query]
            )
        return await self._retrieve_single(query=query, query_filter=query_filter, **kwargs)

    async def _retrieve_single(self, query=None, **kwargs):
        top_k = kwargs.pop("top_k", DEFAULT_TOP_K)
        threshold = kwargs.pop("threshold", None)
        query_filter = kwargs.pop("query_filter", None)
        try:
            result = await self.rank_fusion(query=query, top_k=top_k, query_filter=query_filter, **kwargs)
            if not result:
                return []
            if isinstance(result[0], list):
                if threshold is None:
                    return result
                return [[c for c in inner if c.score is not None and c.score >= threshold] for inner in result]
            if threshold is None:
                return result
            return [c for c in result if c.score is not None and c.score >= threshold]
        except Exception as e:
            self._logger.error(f"Error when performing ensemble retrieval: {e}")
            return []

    async def rank_fusion(self, query, top_k=DEFAULT_TOP_K, query_filter=None, **kwargs):
        per_retriever_k = max(self.min_candidate, math.ceil(top_k / len(self.retrievers)))
        retriever_kwargs = {k: v for k, v in kwargs.items() if k not in ("top_k", "threshold", "query_filter")}
        retriever_kwargs["top_k"] = per_retriever_k
        if query_filter is not None:
            retriever_kwargs["query_filter"] = query_filter
        results = await asyncio.gather(*[r.retrieve(query, **retriever_kwargs) for r in self.retrievers])
        self._validate_retriever_outputs(results)
        fused = self.fusion_fn(results, weights=self.weights, rank_constant=self.rank_constant)
        if not fused:
            return []
        if isinstance(fused[0], list):
            return fused
        return fused[:top_k]

    def _validate_retriever_outputs(self, retriever_results):
        if not retriever_results:
            return
        types = set()
        for idx, results in enumerate(retriever_results):
            if not results:
                continue
            if not isinstance(results[0], PyFuseable):
                raise TypeError(f"Retriever {idx} returned items that don't implement Fuseable protocol.")
            types.add(type(results[0]))
        if len(types) > 1:
            self._logger.warning(f"Retrievers returned different types: {[t.__name__ for t in types]}.")


def ensemble_plan(quick: bool):
    """Children, items per child, top_k, queries one by one, batch size, repeats."""
    return 4, 1_000, 10, (20 if quick else 50), 20, (3 if quick else 5)


def bench_ensemble(quick: bool) -> None:
    n_children, size, top_k, n_queries, batch, repeat = ensemble_plan(quick)
    print(
        f"ensemble end to end ({n_children} children x {size:,} items, rrf, top_k {top_k}): "
        "plain-Python time / library time (higher is better); library time / its fusion step alone"
    )
    loop = asyncio.new_event_loop()
    try:
        for kind, factory in (("Chunk", chunk_factory), ("light", Light)):
            lists = make_lists(n_children, size, factory)
            lib = EnsembleRetriever([InstantChild(items) for items in lists])
            py = PyEnsemble([InstantChild(items) for items in lists])
            expected = [(c.id, c.score) for c in loop.run_until_complete(py.retrieve("q", top_k=top_k))]
            got = [(c.id, c.score) for c in loop.run_until_complete(lib.retrieve("q", top_k=top_k))]
            assert got == expected, "the library and the plain-Python ensemble disagree"

            async def one_by_one(ensemble):
                for _ in range(n_queries):
                    await ensemble.retrieve("q", top_k=top_k)

            async def batched(ensemble):
                await ensemble.retrieve([f"q{i}" for i in range(batch)], top_k=top_k)

            single_lib = best_time(lambda: loop.run_until_complete(one_by_one(lib)), repeat)
            single_py = best_time(lambda: loop.run_until_complete(one_by_one(py)), repeat)
            batch_lib = best_time(lambda: loop.run_until_complete(batched(lib)), repeat)
            batch_py = best_time(lambda: loop.run_until_complete(batched(py)), repeat)
            weights = [1.0 / n_children] * n_children
            fusion = best_time(lambda: weighted_reciprocal_rank(lists, weights, set_scores=True), repeat * 10)
            print(
                f"  {kind:>6}: one query {single_py / single_lib:.2f}x "
                f"({single_lib / n_queries * 1e3:.2f} ms vs {single_py / n_queries * 1e3:.2f} ms), "
                f"batch of {batch} {batch_py / batch_lib:.2f}x, "
                f"library / fusion alone {single_lib / n_queries / fusion:.2f}x"
            )
    finally:
        loop.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repetitions")
    args = parser.parse_args()
    bench_fusion(args.quick)
    bench_bridge(args.quick)
    bench_ensemble(args.quick)


if __name__ == "__main__":
    main()
