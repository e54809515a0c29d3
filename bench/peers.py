"""Rank fusion and the ensemble retriever against peer libraries, beside plain Python, in one run.

Setup: scripts/bench-setup   (installs the peers into .venv, for benchmarks only)
Run:   .venv/bin/python bench/peers.py   (add --quick for a short run)

Every figure is a ratio from one run: the other side's time divided by the
library's (above 1: the library is faster). Each peer works on its own document
type, built beforehand from the same ranked ids, through its public API. Its
ranking is checked against the library's, configured to the peer's rule where
the rules differ (each difference is printed). A peer that is not installed is
left out with a note.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import warnings
from importlib import metadata

from fusion import (
    InstantChild,
    PyEnsemble,
    best_time,
    chunk_factory,
    ensemble_plan,
    make_lists,
    py_weighted_reciprocal_rank,
)

from vexo_retrieval.retriever import EnsembleRetriever
from vexo_retrieval.utils import rrf_fusion, weighted_reciprocal_rank


def text_of(id: str) -> str:
    # Peers that key documents by their text see one distinct text per id.
    return chunk_factory(id).content


# --- the peers -----------------------------------------------------------------


class Peer:
    """One peer's fusion, seen from outside: build its input, fuse, read the ids back."""

    name = ""
    distribution = ""
    rule = ""
    # The library's configuration that gives the peer's ranking: weights of 1.0
    # for a peer that sums unweighted terms, and the rank constant it amounts to.
    unweighted = False
    rank_constant = 60
    # Whether the peer hands back fused scores with its documents; the library is
    # timed writing the fused scores into its items for these, and not for the others.
    writes_scores = True

    def load(self) -> None:
        """Imports the peer; raises ImportError when it is not installed."""

    def prepare(self, id_lists):
        raise NotImplementedError

    def reset(self, native) -> None:
        """Undoes what a fusion wrote into the input (untimed, before each run)."""

    def fuse(self, native):
        raise NotImplementedError

    def ids(self, result) -> list[str]:
        raise NotImplementedError

    @property
    def label(self) -> str:
        return f"{self.name} ({self.distribution} {metadata.version(self.distribution)})"


class LangChain(Peer):
    name = "LangChain"
    distribution = "langchain-classic"
    rule = (
        "the same rule (weights 1/n, rank constant 60, ranks from 1); documents keyed by metadata 'id' "
        "(id_key); writes no score"
    )
    writes_scores = False

    def load(self) -> None:
        try:
            from langchain_classic.retrievers import EnsembleRetriever as Ensemble
        except ImportError:  # before the split into langchain-classic
            from langchain.retrievers import EnsembleRetriever as Ensemble
            self.distribution = "langchain"
        from langchain_core.documents import Document
        from langchain_core.retrievers import BaseRetriever

        class ListRetriever(BaseRetriever):
            """Answers every query with its prepared ranked list."""

            docs: list[Document]

            def _get_relevant_documents(self, query, *, run_manager):
                return self.docs

            async def _aget_relevant_documents(self, query, *, run_manager):
                return self.docs

        self.Ensemble, self.Document, self.ListRetriever = Ensemble, Document, ListRetriever

    def documents(self, ids):
        return [self.Document(page_content=text_of(i), metadata={"id": i}) for i in ids]

    def ensemble(self, id_lists):
        children = [self.ListRetriever(docs=self.documents(ids)) for ids in id_lists]
        return self.Ensemble(retrievers=children, id_key="id")

    def prepare(self, id_lists):
        ensemble = self.ensemble(id_lists)
        return ensemble, [child.docs for child in ensemble.retrievers]

    def fuse(self, native):
        ensemble, doc_lists = native
        return ensemble.weighted_reciprocal_rank(doc_lists)

    def ids(self, result):
        return [doc.metadata["id"] for doc in result]


class Haystack(Peer):
    name = "Haystack"
    distribution = "haystack-ai"
    rule = (
        "ranks from 0 with k 61 (rank constant 60), weights normalised to sum 1 (1/n here), "
        "fused score 61 times the library's; returns scored copies of the documents"
    )

    def load(self) -> None:
        from haystack import Document
        from haystack.components.joiners import DocumentJoiner

        self.Document, self.Joiner = Document, DocumentJoiner

    def prepare(self, id_lists):
        lists = [[self.Document(id=i, content=text_of(i)) for i in ids] for ids in id_lists]
        return self.Joiner(join_mode="reciprocal_rank_fusion"), lists

    def fuse(self, native):
        joiner, lists = native
        return joiner.run(documents=lists)["documents"]

    def ids(self, result):
        return [doc.id for doc in result]


class LlamaIndex(Peer):
    name = "LlamaIndex"
    distribution = "llama-index-core"
    rule = (
        "unweighted (library: weights 1.0), ranks from 0 with k 60 (library: rank constant 59); "
        "ranks come from re-sorting each list by its nodes' scores (given falling in list order), "
        "nodes keyed by a hash of text and metadata; writes the fused score into the nodes"
    )
    unweighted = True
    rank_constant = 59

    def load(self) -> None:
        from llama_index.core.llms import MockLLM
        from llama_index.core.retrievers import BaseRetriever, QueryFusionRetriever
        from llama_index.core.schema import NodeWithScore, TextNode

        class NoRetriever(BaseRetriever):
            def _retrieve(self, query_bundle):
                return []

        self.fusion = QueryFusionRetriever([NoRetriever()], llm=MockLLM(), mode="reciprocal_rerank", num_queries=1)
        self.Node, self.Scored = TextNode, NodeWithScore

    def prepare(self, id_lists):
        # Keyed like its own results: (query, retriever index) -> ranked nodes.
        results = {
            ("q", k): [self.Scored(node=self.Node(id_=i, text=text_of(i))) for i in ids]
            for k, ids in enumerate(id_lists)
        }
        self.reset(results)
        return results

    def reset(self, native) -> None:
        for nodes in native.values():
            for pos, node in enumerate(nodes):
                node.score = float(len(nodes) - pos)

    def fuse(self, native):
        return self.fusion._reciprocal_rerank_fusion(native)

    def ids(self, result):
        return [scored.node.node_id for scored in result]


class Ranx(Peer):
    name = "ranx"
    distribution = "ranx"
    rule = (
        "unweighted (library: weights 1.0), rank constant 60; fuses runs (query -> id -> score) "
        "built from the lists beforehand, with norm=None as the rule reads only ranks; compiled by numba; "
        "returns ids and scores, no documents"
    )
    unweighted = True
    writes_scores = False

    def load(self) -> None:
        from numba.core.errors import NumbaTypeSafetyWarning
        from ranx import Run, fuse

        warnings.simplefilter("ignore", NumbaTypeSafetyWarning)

        self.Run, self.fuse_runs = Run, fuse
        self.fuse(self.prepare([["a", "b"], ["b", "c"]]))  # compile outside the timing

    def prepare(self, id_lists):
        return [self.Run({"q": {i: float(len(ids) - pos) for pos, i in enumerate(ids)}}) for ids in id_lists]

    def fuse(self, native):
        return self.fuse_runs(native, norm=None, method="rrf")

    def ids(self, result):
        return list(result.run["q"].keys())


def load_peers(peers):
    loaded, missing = [], []
    for peer in peers:
        try:
            peer.load()
        except ImportError as e:
            missing.append(f"{peer.name} ({peer.distribution}: {e})")
        else:
            loaded.append(peer)
    return loaded, missing


# --- the ranking check -----------------------------------------------------------


def compare(got: list[str], expected: list[tuple[str, float]]) -> str:
    """'same', 'same up to ties' (only items of equal library score trade places) or where it differs."""
    want = [id for id, _ in expected]
    if got == want:
        return "same"
    score = dict(expected)
    if len(got) == len(want) and sorted(got) == sorted(want):
        if all(score[g] == s for g, (_, s) in zip(got, expected)):
            return "same up to ties"
    first = next((k for k, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
    return f"DIFFERS (first at position {first}; {len(got)} items vs {len(want)})"


def library_ranking(chunk_lists, peer: Peer | None = None) -> list[tuple[str, float]]:
    n = len(chunk_lists)
    unweighted = peer is not None and peer.unweighted
    weights = [1.0] * n if unweighted else [1.0 / n] * n
    rank_constant = 60 if peer is None else peer.rank_constant
    fused = weighted_reciprocal_rank(chunk_lists, weights, rank_constant=rank_constant, set_scores=True)
    return [(c.id, c.score) for c in fused]


def summarise(checks: dict[str, list[tuple[str, str]]]) -> None:
    for name, results in checks.items():
        verdicts = {verdict for _, verdict in results}
        if len(verdicts) == 1:
            print(f"  {name}: {verdicts.pop()} at every size")
        else:
            print(f"  {name}: " + "; ".join(f"{where} {verdict}" for where, verdict in results))


# --- fusion ----------------------------------------------------------------------


def bench_fusion(peers, quick: bool) -> None:
    sizes = [(4, 100), (10, 10_000)] if quick else [(4, 100), (10, 10_000), (100, 10_000)]
    print("fusion of ranked lists: time / library time (higher: the library is faster)")
    header = f"  {'lists x size':>14} {'library':>10} {'unscored':>10} {'rrf':>6} {'plain Python':>13}"
    header += "".join(f" {peer.name:>11}" for peer in peers)
    print(header)
    checks = {peer.name: [] for peer in peers}
    for n_lists, size in sizes:
        id_lists = make_lists(n_lists, size, str)
        chunk_lists = [[chunk_factory(i) for i in ids] for ids in id_lists]
        weights = [1.0 / n_lists] * n_lists
        total = n_lists * size
        repeat = 3 if total >= 1_000_000 else (5 if total >= 50_000 else 200)
        where = f"{n_lists} x {size}"

        expected = library_ranking(chunk_lists)
        py_ranking = [c.id for c in py_weighted_reciprocal_rank(chunk_lists, weights)]
        assert compare(py_ranking, expected) == "same", "the library and plain Python disagree"

        lib = best_time(lambda: weighted_reciprocal_rank(chunk_lists, weights, set_scores=True), repeat)
        unscored = best_time(lambda: weighted_reciprocal_rank(chunk_lists, weights), repeat)
        rrf = best_time(lambda: rrf_fusion(chunk_lists, weights=weights, rank_constant=60), repeat)
        py = best_time(lambda: py_weighted_reciprocal_rank(chunk_lists, weights, set_scores=True), repeat)
        row = f"  {where:>14} {lib * 1e3:>7.2f} ms {unscored * 1e3:>7.2f} ms {rrf / lib:>5.2f}x {py / lib:>12.2f}x"
        for peer in peers:
            native = peer.prepare(id_lists)
            peer.reset(native)
            got = peer.ids(peer.fuse(native))
            checks[peer.name].append((where, compare(got, library_ranking(chunk_lists, peer))))
            t = best_time(lambda: peer.fuse(native), repeat, before=lambda: peer.reset(native))
            row += f" {t / (lib if peer.writes_scores else unscored):>10.2f}x"
            del native
            gc.collect()
        print(row)
    print("  Chunk lists; library: weighted_reciprocal_rank, weights 1/n, rank constant 60, writing the fused")
    print("  scores into the Chunks (unscored: not writing them); rrf: the 'rrf' strategy, over library;")
    print("  plain Python writes the scores; a peer is set against the library unscored when it writes none")
    print("ranking, against the library under the peer's rule:")
    summarise(checks)


# --- the ensemble end to end ---------------------------------------------------------


def unscored_rrf(chunk_lists, weights=None, rank_constant=60, **kwargs):
    """The 'rrf' rule without writing the fused scores into the items, as a custom fusion_fn."""
    return weighted_reciprocal_rank(chunk_lists, weights, rank_constant=rank_constant)


def bench_ensemble(langchain: LangChain | None, quick: bool) -> None:
    n_children, size, top_k, n_queries, batch, repeat = ensemble_plan(quick)
    print(
        f"ensemble end to end ({n_children} children x {size:,} Chunks, top_k {top_k}): "
        "time / library time (higher: the library is faster)"
    )
    id_lists = make_lists(n_children, size, str)

    def children():
        return [InstantChild([chunk_factory(i) for i in ids]) for ids in id_lists]

    lib = EnsembleRetriever(children())
    unscored = EnsembleRetriever(children(), fusion_fn=unscored_rrf)
    py = PyEnsemble(children())
    lc = langchain.ensemble(id_lists) if langchain else None
    queries = [f"q{i}" for i in range(batch)]
    loop = asyncio.new_event_loop()
    try:
        run = loop.run_until_complete

        def ranking(items):
            return [(c.id, c.score) for c in items]

        top = ranking(run(lib.retrieve("q", top_k=top_k)))
        assert ranking(run(py.retrieve("q", top_k=top_k))) == top, "the library and plain Python disagree"
        assert [c.id for c in run(unscored.retrieve("q", top_k=top_k))] == [id for id, _ in top]
        check = None
        if lc is not None:
            fused = langchain.ids(run(lc.ainvoke("q")))
            whole = ranking(run(lib.retrieve("q", top_k=n_children * size)))
            check = f"top {top_k} {compare(fused[:top_k], top)}, whole fused list {compare(fused, whole)}"

        async def one_by_one(call):
            for _ in range(n_queries):
                await call("q")

        sides = {
            "library": (lambda q: lib.retrieve(q, top_k=top_k), lambda: lib.retrieve(queries, top_k=top_k)),
            "unscored": (
                lambda q: unscored.retrieve(q, top_k=top_k),
                lambda: unscored.retrieve(queries, top_k=top_k),
            ),
            "plain Python": (lambda q: py.retrieve(q, top_k=top_k), lambda: py.retrieve(queries, top_k=top_k)),
        }
        if lc is not None:
            sides["LangChain"] = (lc.ainvoke, lambda: lc.abatch(queries))
        single, batched = {}, {}
        for name, (one, many) in sides.items():
            single[name] = best_time(lambda: run(one_by_one(one)), repeat) / n_queries
            batched[name] = best_time(lambda: run(many()), repeat)
    finally:
        loop.close()

    # LangChain writes no score: it is set against the library's unscored ensemble.
    versus = {"plain Python": "library", "LangChain": "unscored"}
    others = [name for name in versus if name in sides]
    print(f"  {'':>12} {'library':>10} {'unscored':>10}" + "".join(f" {name:>13}" for name in others))
    for label, times in (("one query", single), (f"batch of {batch}", batched)):
        row = f"  {label:>12} {times['library'] * 1e3:>7.2f} ms {times['unscored'] * 1e3:>7.2f} ms"
        print(row + "".join(f" {times[n] / times[versus[n]]:>12.2f}x" for n in others))
    print("  library: the 'rrf' strategy, which writes the fused scores into the Chunks; unscored: a fusion_fn")
    print("  fusing by the same rule without writing them; plain Python is set against library")
    if check:
        print(f"  LangChain ({n_children} in-memory retrievers of its own kind; it writes no score and returns the")
        print("  whole fused list) is set against unscored")
        print(f"ranking, LangChain ainvoke against the library: {check}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repetitions")
    args = parser.parse_args()
    peers, missing = load_peers([LangChain(), Haystack(), LlamaIndex(), Ranx()])
    for peer in peers:
        print(f"{peer.label}: {peer.rule}")
    if missing:
        print("not installed, left out (scripts/bench-setup installs them): " + ", ".join(missing))
    print()
    bench_fusion(peers, args.quick)
    print()
    bench_ensemble(next((p for p in peers if isinstance(p, LangChain)), None), args.quick)


if __name__ == "__main__":
    main()
