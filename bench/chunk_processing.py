"""Chunk post-processing against plain Python doing the same work.

Run: .venv/bin/python bench/chunk_processing.py   (add --quick for a short run)

Every ratio is from one run: the plain-Python rule's best time divided by the
library's (above 1: the library is faster). The plain-Python versions below
are written from the same rules: the overlap merge with its descending scan,
duplicate removal with hashlib, and the merging processor with set-based
gathering, deque ordering and an id-to-group index for covered-chunk removal.
The merging processor's figures at three sizes show how its cost grows: its
grouping and ordering run on arrays in time linear in the chunks; what grows a
little faster per chunk, for both versions alike, is the reading of host objects
once the input outgrows the processor caches.
"""

from __future__ import annotations

import argparse
import random
import time
from collections import deque
from hashlib import sha256

from vexo_core.schema import Chunk

from vexo_retrieval.chunk_processor import DedupeChunkProcessor, MergingChunkProcessor, merge_overlapping_strings

DUPES = "dupes"
MERGED_IDS = "merged_ids"
PREV = "prev_chunk_id"
NEXT = "next_chunk_id"
NULL = "-"


# --- the plain-Python rules ----------------------------------------------------


def py_common_prefix(strings):
    if not strings:
        return ""
    split = [s.splitlines(keepends=True) for s in strings]
    counts = [len(lines) for lines in split]
    prefix = []
    for i in range(min(counts)):
        line = split[0][i]
        if not all(lines[i] == line for lines in split):
            break
        if line.endswith("\n") or (all(i == c - 1 for c in counts) and prefix):
            prefix.append(line)
        else:
            break
    return "".join(prefix)


def py_find_overlap(first, second, min_overlap=1, max_window=200):
    first_window = first[-max_window:] if max_window else ""
    second_window = second[:max_window]
    for length in range(min(len(first_window), len(second_window)), min_overlap - 1, -1):
        if first_window[-length:] == second_window[:length]:
            return first_window[-length:]
    return ""


def py_merge_overlapping_strings(delimiter="\n", min_overlap=1, max_window=200):
    def merge(values):
        strings = [str(v) for v in values]
        prefix = py_common_prefix(strings)
        strings = [s[len(prefix):] for s in strings]
        pieces = list(strings)
        for i in range(len(strings) - 1):
            overlap = py_find_overlap(strings[i], strings[i + 1], min_overlap, max_window)
            if overlap:
                pieces[i] = strings[i][: -len(overlap)]
        return delimiter.join(p.strip() for p in [prefix, *pieces] if p.strip())

    return merge


def py_dedupe(chunks):
    if not all(isinstance(c, Chunk) for c in chunks):
        raise ValueError("not chunks")
    id_set = set()
    content_hash_map = {}
    for chunk in chunks:
        if chunk.id in id_set:
            continue
        id_set.add(chunk.id)
        key = sha256(chunk.content.encode("utf-8")).hexdigest()
        if key in content_hash_map:
            content_hash_map[key][0][chunk.id] = chunk.metadata
        else:
            content_hash_map[key] = ({}, chunk)
    out = []
    for dupes, kept in content_hash_map.values():
        if not dupes:
            out.append(kept)
        else:
            out.append(
                Chunk(id=kept.id, content=kept.content, metadata={**kept.metadata, DUPES: dupes}, score=kept.score)
            )
    return out


class PyMetadataMerger:
    def __init__(self):
        self.merger_map = {PREV: lambda v: v[0], NEXT: lambda v: v[-1]}
        self.default_merger = lambda v: v[0]

    def merge(self, metadatas):
        if not metadatas:
            return {}
        common = set.intersection(*(set(m.keys()) for m in metadatas))
        return {k: self.merger_map.get(k, self.default_merger)([m[k] for m in metadatas]) for k in common}


def py_merging(chunks, content_merger=py_merge_overlapping_strings()):
    if not all(isinstance(c, Chunk) for c in chunks):
        raise ValueError("not chunks")
    metadata_merger = PyMetadataMerger()

    def adjacent(chunk, is_prev=True):
        return chunk.metadata.get(PREV if is_prev else NEXT, NULL)

    flattened, dupe_groups = [], []
    for chunk in chunks:
        group = [chunk.id]
        if DUPES in chunk.metadata:
            for dupe_id, dupe_meta in chunk.metadata[DUPES].items():
                flattened.append(Chunk(id=dupe_id, content=chunk.content, metadata=dupe_meta))
                group.append(dupe_id)
            rest = {k: v for k, v in chunk.metadata.items() if k != DUPES}
            chunk = chunk.model_copy(update={"metadata": rest})
        flattened.append(chunk)
        dupe_groups.append(group)

    chunk_map = {c.id: c for c in flattened}
    processed = set()
    merged = []
    for start in flattened:
        if start.id in processed:
            continue
        processed.add(start.id)
        group = [start]
        frontier = {adjacent(start), adjacent(start, False)} - {NULL}
        while frontier:
            new_frontier = set()
            for cid in frontier:
                if cid in processed or cid not in chunk_map:
                    continue
                member = chunk_map[cid]
                processed.add(cid)
                group.append(member)
                new_frontier |= {adjacent(member), adjacent(member, False)} - {NULL}
            frontier = new_frontier - processed

        members = {c.id: c for c in group}
        remaining = set(members) - {start.id}
        ordered = deque([start])
        to_prev, to_next = adjacent(start), adjacent(start, False)
        while remaining:
            if to_prev != NULL and to_prev in remaining:
                remaining.remove(to_prev)
                ordered.appendleft(members[to_prev])
                to_prev = adjacent(members[to_prev])
            else:
                to_prev = NULL
            if to_next != NULL and to_next in remaining:
                remaining.remove(to_next)
                ordered.append(members[to_next])
                to_next = adjacent(members[to_next], False)
            else:
                to_next = NULL
            if to_prev == NULL and to_next == NULL and remaining:
                ordered.extend(c for c in group if c.id in remaining)  # links that run one way only
                remaining.clear()
        ordered = list(ordered)
        ids = [c.id for c in ordered]
        metadata = metadata_merger.merge([c.metadata for c in ordered])
        metadata[MERGED_IDS] = ids
        merged.append(Chunk(id="-".join(ids), content=content_merger([c.content for c in ordered]), metadata=metadata))

    groups_of = {}
    for g, group in enumerate(dupe_groups):
        for cid in group:
            groups_of.setdefault(cid, []).append(g)
    by_size = sorted(range(len(merged)), key=lambda i: len(merged[i].metadata[MERGED_IDS]), reverse=True)
    covered = [False] * len(dupe_groups)
    kept = [False] * len(merged)
    for i in by_size:
        for cid in merged[i].metadata[MERGED_IDS]:
            holding = groups_of.get(cid, [])
            if not kept[i] and not any(covered[g] for g in holding):
                kept[i] = True
            for g in holding:
                covered[g] = True
    return [merged[i] for i in range(len(merged)) if kept[i]]


# --- inputs ------------------------------------------------------------------------


WORDS = "tea leaf water brew steep cup green black oolong aroma kettle pour heat time leaf taste".split()


def text(rng, length):
    out = []
    size = 0
    while size < length:
        w = rng.choice(WORDS)
        out.append(w)
        size += len(w) + 1
    return " ".join(out)[:length]


def overlapping_texts(n, seed=3):
    """n texts of 500 to 2,000 code points, each starting with the last 20% of the one before."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        length = rng.randint(500, 2000)
        if out:
            tail = out[-1][-len(out[-1]) // 5 :]
            out.append(tail + " " + text(rng, length - len(tail) - 1))
        else:
            out.append(text(rng, length))
    return out


def dedupe_input(n, seed=5):
    """n chunks of 300 to 800 code points; 30% repeat an earlier chunk's content under a new id."""
    rng = random.Random(seed)
    unique = [text(rng, rng.randint(300, 800)) + f" #{i}" for i in range(n - n * 3 // 10)]
    contents = unique + [rng.choice(unique) for _ in range(n * 3 // 10)]
    rng.shuffle(contents)
    return [Chunk(id=f"c{i}", content=c, metadata={"n": i}, score=rng.random()) for i, c in enumerate(contents)]


def merging_input(n, seed=9):
    """About n chunks of documents split in chains of 2 to 12 linked chunks, with
    overlapping contents, shuffled; about 15% are duplicates, recorded by duplicate removal."""
    rng = random.Random(seed)
    chunks = []
    doc = 0
    while len(chunks) < n:
        length = min(rng.randint(2, 12), n - len(chunks))
        ids = [f"d{doc}-{i}" for i in range(length)]
        texts = []
        for i in range(length):
            body = text(rng, rng.randint(150, 300))
            texts.append((texts[-1][-40:] + " " + body) if texts else body)
        for i, cid in enumerate(ids):
            meta = {"doc": doc, "page": i}
            if i > 0:
                meta[PREV] = ids[i - 1]
            if i < length - 1:
                meta[NEXT] = ids[i + 1]
            chunks.append(Chunk(id=cid, content=texts[i], metadata=meta))
        doc += 1
    for i in rng.sample(range(len(chunks)), len(chunks) * 15 // 100):
        chunks.append(Chunk(id=f"dup{i}", content=chunks[i].content, metadata={"doc": -1}))
    rng.shuffle(chunks)
    return drive(DedupeChunkProcessor().process_chunks(chunks))


# --- timing ------------------------------------------------------------------------


def drive(coro):
    """Runs a coroutine that never suspends, without an event loop's overhead."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("the coroutine suspended")


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def bench_merge(quick):
    counts = [10, 100] if quick else [10, 100, 1000]
    print("merge_overlapping_strings: plain-Python descending scan / library (higher is better)")
    print(f"{'chunks':>7} {'max_window':>11} {'library':>11} {'plain':>11} {'ratio':>9}")
    for n in counts:
        values = overlapping_texts(n)
        for window in (200, 2000):
            lib_merge = merge_overlapping_strings(max_window=window)
            py_merge = py_merge_overlapping_strings(max_window=window)
            assert lib_merge(values) == py_merge(values)
            repeat = 3 if n >= 1000 else 10
            lib = best_time(lambda: lib_merge(values), repeat)
            py = best_time(lambda: py_merge(values), repeat)
            print(f"{n:>7} {window:>11} {lib * 1e3:>9.3f}ms {py * 1e3:>9.3f}ms {py / lib:>8.1f}x")


def bench_dedupe(quick):
    sizes = [10_000] if quick else [10_000, 30_000, 100_000]
    print("DedupeChunkProcessor, 30% duplicate contents: plain Python / library")
    print(f"{'chunks':>7} {'library':>11} {'plain':>11} {'ratio':>9}")
    processor = DedupeChunkProcessor()
    for n in sizes:
        chunks = dedupe_input(n)
        got = drive(processor.process_chunks(chunks))
        assert [c.model_dump() for c in got] == [c.model_dump() for c in py_dedupe(chunks)]
        repeat = 3 if n >= 100_000 else 5
        lib = best_time(lambda: drive(processor.process_chunks(chunks)), repeat)
        py = best_time(lambda: py_dedupe(chunks), repeat)
        print(f"{n:>7} {lib * 1e3:>9.2f}ms {py * 1e3:>9.2f}ms {py / lib:>8.2f}x")


def bench_merging(quick):
    sizes = [1_000, 5_000] if quick else [1_000, 5_000, 20_000]
    print("MergingChunkProcessor, chains of 2-12 with 15% duplicates: plain Python / library,")
    print("and each one's time per input chunk (constant when the cost is linear in the chunks)")
    print(f"{'chunks':>7} {'library':>11} {'plain':>11} {'ratio':>9} {'lib us/chunk':>13} {'plain us/chunk':>15}")
    processor = MergingChunkProcessor()
    for n in sizes:
        chunks = merging_input(n)
        got = drive(processor.process_chunks(chunks))
        assert [(c.id, c.content, c.metadata) for c in got] == [(c.id, c.content, c.metadata) for c in py_merging(chunks)]
        repeat = 3 if n >= 20_000 else 5
        lib = best_time(lambda: drive(processor.process_chunks(chunks)), repeat)
        py = best_time(lambda: py_merging(chunks), repeat)
        n_in = len(chunks)
        print(
            f"{n_in:>7} {lib * 1e3:>9.2f}ms {py * 1e3:>9.2f}ms {py / lib:>8.2f}x "
            f"{lib / n_in * 1e6:>13.2f} {py / n_in * 1e6:>15.2f}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repetitions")
    args = parser.parse_args()
    bench_merge(args.quick)
    bench_dedupe(args.quick)
    bench_merging(args.quick)


if __name__ == "__main__":
    main()
