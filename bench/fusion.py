"""Rank fusion and the coroutine bridge, against plain Python doing the same work.

Run: .venv/bin/python bench/fusion.py   (add --quick for a short run)

Every figure is a ratio from one run: the plain-Python rule's time divided by
the library's (above 1: the library is faster), and the library's time divided
by the floor (the time to only read every id and write every score).
"""

from __future__ import annotations

import argparse
import asyncio
import random
import time
from collections import defaultdict
from itertools import chain

from vexo_core.schema import Chunk

from vexo_retrieval import _testing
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


def best_time(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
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
            floor = best_time(lambda: _testing.touch_ids_and_scores(lists), repeat)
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

    seq_cpp = timed(sequential, _testing.await_one, n_seq)
    seq_py = timed(sequential, py_await_one, n_seq)
    gat_cpp = timed(gathered, _testing.await_one, n_gather)
    gat_py = timed(gathered, py_await_one, n_gather)
    print("coroutine bridge: library time / pure-Python time (lower is better)")
    print(f"  {n_seq} sequential awaits: {seq_cpp / seq_py:.2f}x")
    print(f"  gather of {n_gather}:       {gat_cpp / gat_py:.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repetitions")
    args = parser.parse_args()
    bench_fusion(args.quick)
    bench_bridge(args.quick)


if __name__ == "__main__":
    main()
