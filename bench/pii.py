"""PII masking and restoration against plain Python doing the same work.

Run: .venv/bin/python bench/pii.py   (add --quick for a short run)

Every ratio is from one run: the plain-Python statement's best time divided by
the library's (above 1: the library is faster). The plain-Python statement of
masking is one regular-expression substitution per entity of the map, longest
entity first, each on the text the one before left (the rule the library keeps:
an entity is replaced wherever it stands alone, by either its word-boundary or
its look-around form); of restoration, one str.replace per token of the chunk's
own map, then a new chunk (most of whose cost is the chunk record's own
validation, the same on both sides), as a coroutine awaited once per chunk or
all together as the retriever awaits them. The query is 2,000 characters naming a few dozen of
the map's people, e-mail addresses and telephone numbers; the library's time
per thousand entities shows how its cost grows with the map.
"""

from __future__ import annotations

import argparse
import asyncio
import random
import re

from chunk_processing import best_time, drive

from vexo_core.schema import Chunk
from vexo_datastore.data_store.base import BaseDataStore, CapabilityType, VectorCapability

from vexo_retrieval.retriever import PIIAwareRetriever
from vexo_retrieval.retriever.pii_resolver import MetadataPIIResolver

FIRST = ["Ann", "Bo", "Cyril", "Dana", "Eun-ji", "Farid", "Gita", "Hugo", "Ines", "José", "Kofi", "Lena", "Mei", "Noor"]
LAST = ["Lee", "Chen", "Okafor", "Silva", "Novak", "Haddad", "Kim", "Weiß", "Dubois", "Rossi", "Sato", "Müller"]
FILLER = "the of and to a in is that for on with as was at by from meeting asked leave office report".split()


# --- the plain-Python rules ----------------------------------------------------


def py_mask(query, pii_map):
    text = query
    for entity, token in sorted(pii_map.items(), key=lambda kv: len(kv[0]), reverse=True):
        e = re.escape(entity)
        text = re.sub(rf"\b{e}\b|(?<!\w){e}(?!\w)", lambda _m, token=token: token, text)
    return text


def py_restore(chunk, field="pii_map"):
    chunk_map = chunk.metadata.get(field, {})
    if not chunk_map:
        return chunk
    content = chunk.content
    for token, entity in chunk_map.items():
        content = content.replace(token, entity)
    fields = {"id": chunk.id, "content": content, "metadata": dict(chunk.metadata)}
    if chunk.score is not None:
        fields["score"] = chunk.score
    return Chunk(**fields)


async def py_deanonymize_chunk(chunk):
    return py_restore(chunk)


async def py_restore_all(chunks):
    async def safe(chunk):
        try:
            return await py_deanonymize_chunk(chunk)
        except Exception:
            return chunk

    return list(await asyncio.gather(*(safe(c) for c in chunks)))


# --- inputs ----------------------------------------------------------------------


def pii_map(n, seed=11):
    rng = random.Random(seed)
    out = {}
    while len(out) < n:
        i = len(out)
        kind = rng.random()
        if kind < 0.6:
            entity = f"{rng.choice(FIRST)} {rng.choice(LAST)}{'' if i < 150 else ' ' + str(i)}"
            token = f"<PERSON_{i}>"
        elif kind < 0.8:
            entity = f"{rng.choice(FIRST).lower()}.{rng.choice(LAST).lower()}{i}@example.com"
            token = f"<EMAIL_{i}>"
        else:
            entity = f"+{rng.randint(1, 99)} {rng.randint(100, 999)} {i:06d}"
            token = f"<PHONE_{i}>"
        out.setdefault(entity, token)
    return out


def query_for(entities, length=2000, seed=5):
    rng = random.Random(seed)
    words = []
    while sum(len(w) + 1 for w in words) < length:
        words.append(rng.choice(entities) if rng.random() < 0.08 else rng.choice(FILLER))
    return " ".join(words)[:length]


def chunks_for_restoration(n=100, seed=13):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        chunk_map = {f"<PERSON_{k}>": f"{rng.choice(FIRST)} {rng.choice(LAST)}" for k in range(1, 5)}
        words = [rng.choice(list(chunk_map)) if rng.random() < 0.1 else rng.choice(FILLER) for _ in range(90)]
        out.append(
            Chunk(id=f"c{i}", content=" ".join(words), metadata={"pii_map": chunk_map, "entities": list(chunk_map.values())}, score=1 - i / n)
        )
    return out


class _NoSearch(VectorCapability):
    async def retrieve(self, **kwargs):
        return []

    async def retrieve_by_vector(self, **kwargs):
        return []


class _Store(BaseDataStore):
    def __init__(self):
        super().__init__()
        self.register_capability(CapabilityType.VECTOR, _NoSearch())


# --- timing ------------------------------------------------------------------------


def bench_masking(quick):
    sizes = [100, 1_000] if quick else [100, 1_000, 10_000]
    resolver = MetadataPIIResolver()
    print("Masking a 2,000-character query: one re.sub per entity, longest first / library (higher is better)")
    print(f"{'entities':>9} {'occurrences':>12} {'library':>11} {'plain':>11} {'ratio':>9} {'lib us/1k entities':>19}")
    for n in sizes:
        mapping = pii_map(n)
        query = query_for(list(mapping))
        got = drive(resolver.process_query(query, mapping)).anonymized_query
        assert got == py_mask(query, mapping)
        occurrences = sum(got.count(token) for token in set(mapping.values()) if token in got)
        repeat = 3 if n >= 10_000 else 10
        lib = best_time(lambda: drive(resolver.process_query(query, mapping)), repeat * 3)
        py = best_time(lambda: py_mask(query, mapping), repeat)
        print(
            f"{n:>9} {occurrences:>12} {lib * 1e3:>9.3f}ms {py * 1e3:>9.2f}ms {py / lib:>8.1f}x "
            f"{lib / n * 1e9:>19.1f}"
        )


def bench_restoration(quick):
    chunks = chunks_for_restoration()
    resolver = MetadataPIIResolver()
    retriever = PIIAwareRetriever(_Store(), resolver)
    repeat = 10 if quick else 30
    print("Restoring 100 chunks (4 tokens each): plain Python / library")
    print(f"{'how':>32} {'library':>11} {'plain':>11} {'ratio':>9}")

    want = [py_restore(c) for c in chunks]
    assert [drive(resolver.deanonymize_chunk(c)) for c in chunks] == want
    lib = best_time(lambda: [drive(resolver.deanonymize_chunk(c)) for c in chunks], repeat)
    py = best_time(lambda: [drive(py_deanonymize_chunk(c)) for c in chunks], repeat)
    print(f"{'deanonymize_chunk, one by one':>32} {lib * 1e3:>9.3f}ms {py * 1e3:>9.3f}ms {py / lib:>8.2f}x")

    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(retriever._deanonymize_chunks(chunks)) == want
        assert loop.run_until_complete(py_restore_all(chunks)) == want
        lib = best_time(lambda: loop.run_until_complete(retriever._deanonymize_chunks(chunks)), repeat)
        py = best_time(lambda: loop.run_until_complete(py_restore_all(chunks)), repeat)
    finally:
        loop.close()
    print(f"{'retriever, all at once':>32} {lib * 1e3:>9.3f}ms {py * 1e3:>9.3f}ms {py / lib:>8.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repetitions")
    args = parser.parse_args()
    bench_masking(args.quick)
    print()
    bench_restoration(args.quick)


if __name__ == "__main__":
    main()
