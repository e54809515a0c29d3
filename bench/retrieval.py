"""Per-query overhead of the retrievers over calling the store directly.

Run: .venv/bin/python bench/retrieval.py   (add --quick for a short run)

The store answers at once with a prepared list, so what is timed is the
dispatch: one query and a batch of 1,000 queries, with and without a
threshold. The same dispatch written as plain Python `async def` code (the
same classes, hooks and super() calls) is timed in the same run. Printed: the
overhead of each (time minus the direct store call) and their ratio, library
overhead / plain-Python overhead (at most 1.0 is the target).
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import time

from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import QueryOptions
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType, VectorCapability

from vexo_retrieval.retriever import VectorRetriever


class InstantVector(VectorCapability):
    """A vector capability that answers at once."""

    def __init__(self, results):
        self.results = results

    async def retrieve(self, query=None, filters=None, options=None, **kwargs):
        return self.results

    async def retrieve_by_vector(self, vector=None, filters=None, options=None, **kwargs):
        return self.results


class InstantStore(BaseDataStore):
    def __init__(self, results):
        super().__init__()
        self.register_capability(CapabilityType.VECTOR, InstantVector(results))


# --- the same dispatch in plain Python ----------------------------------------


class PyBaseRetriever:
    async def retrieve(self, query=None, query_filter=None, **kwargs):
        if isinstance(query, list):
            return await self._retrieve_batch(queries=query, query_filter=query_filter, **kwargs)
        return await self._retrieve_single(query=query, query_filter=query_filter, **kwargs)

    async def _retrieve_batch(self, queries, **kwargs):
        return await asyncio.gather(*[self._retrieve_single(query=q, **kwargs) for q in queries])


class PyDatastoreChunkRetriever(PyBaseRetriever):
    def __init__(self, data_store):
        self.data_store = data_store

    def _apply_threshold_filter(self, results, threshold):
        if threshold is None:
            return results
        return [c for c in results if c.score is not None and c.score >= threshold]

    def _create_query_options(self, top_k):
        return None if top_k is None else QueryOptions(limit=top_k)


class PyVectorRetriever(PyDatastoreChunkRetriever):
    async def retrieve(self, query, query_filter=None, top_k=None, threshold=None, **kwargs):
        return await super().retrieve(query, query_filter=query_filter, top_k=top_k, threshold=threshold, **kwargs)

    async def _retrieve_single(self, query=None, query_filter=None, top_k=None, threshold=None, **kwargs):
        options = self._create_query_options(top_k)
        results = await self.data_store.vector.retrieve(query=query, filters=query_filter, options=options, **kwargs)
        return self._apply_threshold_filter(results, threshold)


# --- timing -------------------------------------------------------------------


def best_of(repeat, fns):
    """The best time of each function, run in turns so that a change of machine
    load touches all of them alike; the cyclic collector is off while timing,
    as timeit has it, so its passes over a batch's objects do not land on one
    side by chance."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                asyncio.run(fn())
                best[i] = min(best[i], time.perf_counter() - start)
            finally:
                gc.enable()
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n_single = 2_000 if args.quick else 20_000
    n_batches = 2 if args.quick else 10
    repeat = 3 if args.quick else 5

    chunks = [Chunk(id=f"c{i}", content="x", score=i / 10) for i in range(10)]
    store = InstantStore(chunks)
    lib = VectorRetriever(store)
    py = PyVectorRetriever(store)
    queries = [f"q{i}" for i in range(1000)]

    def single(retriever, threshold):
        async def run():
            for _ in range(n_single):
                await retriever.retrieve("q", top_k=5, threshold=threshold)

        return run

    def direct_single():
        async def run():
            for _ in range(n_single):
                await store.vector.retrieve(query="q", filters=None, options=QueryOptions(limit=5))

        return run

    def batch(retriever, threshold):
        async def run():
            for _ in range(n_batches):
                await retriever.retrieve(queries, top_k=5, threshold=threshold)

        return run

    def direct_batch():
        async def run():
            for _ in range(n_batches):
                await asyncio.gather(
                    *[store.vector.retrieve(query=q, filters=None, options=QueryOptions(limit=5)) for q in queries]
                )

        return run

    print("per-query overhead over the direct store call (microseconds); library / plain Python")
    for label, make, direct, per in (
        ("single query", single, direct_single, n_single),
        ("batch of 1,000", batch, direct_batch, n_batches * len(queries)),
    ):
        for threshold in (None, 0.5):
            t_base, t_lib, t_py = (t / per for t in best_of(repeat, [direct(), make(lib, threshold), make(py, threshold)]))
            o_lib, o_py = t_lib - t_base, t_py - t_base
            # An overhead at or below zero is lost in the machine's noise: no ratio.
            ratio = f"{o_lib / o_py:.2f}" if o_lib > 0 and o_py > 0 else "n/a (noise; rerun when the machine is idle)"
            name = f"{label}, threshold {threshold}"
            print(f"  {name:32} library {o_lib * 1e6:6.2f}  plain Python {o_py * 1e6:6.2f}  ratio {ratio}")

if __name__ == "__main__":
    main()
