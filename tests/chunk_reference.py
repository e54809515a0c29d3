"""Plain-Python statements of the chunk post-processing rules, for differential tests.

Written from the rules alone, as directly as they read (descending overlap
scan, line lists, a scan of every duplicate group per id), sharing no code
with the extension. Where the library deliberately differs from the letter of
the rules, this module states the library's behaviour:

- the caller's chunks are never changed (a chunk's "dupes" record is read, not deleted);
- a kept chunk that absorbs duplicates keeps its score;
- the default metadata merger follows the processor's own neighbour keys;
- members of a group that no walk from its first chunk reaches are laid out in
  further chains, each started at the earliest such member;
- each merged chunk is kept or dropped on its own, and each duplicate group is
  covered on its own.
"""

from __future__ import annotations

import hashlib
from collections import deque

NULL = "-"
PREV = "prev_chunk_id"
NEXT = "next_chunk_id"

LINE_BREAKS = "\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"


# --- merger functions ---------------------------------------------------------


def common_prefix(strings):
    if not strings:
        return ""
    lines = [s.splitlines(keepends=True) for s in strings]
    counts = [len(x) for x in lines]
    prefix = []
    for i in range(min(counts)):
        line = lines[0][i]
        if any(x[i] != line for x in lines):
            break
        if line.endswith("\n"):
            prefix.append(line)
        elif all(i == c - 1 for c in counts) and prefix:
            prefix.append(line)
        else:
            break
    return "".join(prefix)


def find_overlap(first, second, min_overlap=1, max_window=200):
    first_window = first[len(first) - max_window:] if max_window < len(first) else first
    second_window = second[:max_window]
    longest = min(len(first_window), len(second_window))
    for length in range(longest, min_overlap - 1, -1):
        if first_window[len(first_window) - length:] == second_window[:length]:
            return second_window[:length]
    return ""


def merge_strings(values, delimiter="\n", min_overlap=1, max_window=200):
    strings = [str(v) for v in values]
    prefix = common_prefix(strings)
    rest = [s[len(prefix):] for s in strings]
    pieces = list(rest)
    for i in range(len(rest) - 1):
        overlap = find_overlap(rest[i], rest[i + 1], min_overlap, max_window)
        if overlap:
            pieces[i] = rest[i][: len(rest[i]) - len(overlap)]
    return delimiter.join(p.strip() for p in [prefix, *pieces] if p.strip())


# --- duplicate removal ------------------------------------------------------------


def dedupe(chunks, chunk_cls):
    seen = set()
    entries = {}
    for c in chunks:
        if c.id in seen:
            continue
        seen.add(c.id)
        key = hashlib.sha256(c.content.encode("utf-8")).hexdigest()
        if key in entries:
            entries[key][0][c.id] = c.metadata
        else:
            entries[key] = ({}, c)
    out = []
    for dupes, c in entries.values():
        if not dupes:
            out.append(c)
        else:
            extra = {} if c.score is None else {"score": c.score}
            out.append(chunk_cls(id=c.id, content=c.content, metadata={**c.metadata, "dupes": dupes}, **extra))
    return out


# --- merging processor --------------------------------------------------------------


class Member:
    __slots__ = ("id", "content", "metadata")

    def __init__(self, id, content, metadata):
        self.id, self.content, self.metadata = id, content, metadata


def merge_metadata(metadatas, prev_key, next_key):
    rules = {prev_key: lambda v: v[0], next_key: lambda v: v[-1]}
    common = set(metadatas[0])
    for m in metadatas[1:]:
        common &= set(m)
    return {key: rules.get(key, lambda v: v[0])([m[key] for m in metadatas]) for key in common}


def merge_chunks(chunks, prev_key=PREV, next_key=NEXT):
    """(id, content, metadata) of each chunk the merging processor returns."""
    flattened, dupe_groups = [], []
    for c in chunks:
        group = [c.id]
        meta = c.metadata
        if "dupes" in meta:
            for dupe_id, dupe_meta in meta["dupes"].items():
                flattened.append(Member(dupe_id, c.content, dupe_meta))
                group.append(dupe_id)
            meta = {k: v for k, v in meta.items() if k != "dupes"}
        flattened.append(Member(c.id, c.content, meta))
        dupe_groups.append(group)

    def adjacent(m, is_prev):
        return m.metadata.get(prev_key if is_prev else next_key, NULL)

    chunk_map = {m.id: m for m in flattened}
    processed = set()
    merged = []
    for m in flattened:
        if m.id in processed:
            continue
        processed.add(m.id)
        group = [m]
        head = 0
        while head < len(group):
            cur = group[head]
            head += 1
            for nid in (adjacent(cur, True), adjacent(cur, False)):
                if nid == NULL or nid in processed or nid not in chunk_map:
                    continue
                processed.add(nid)
                group.append(chunk_map[nid])
        ordered = order_group(group, adjacent)
        ids = [x.id for x in ordered]
        metadata = merge_metadata([x.metadata for x in ordered], prev_key, next_key)
        metadata["merged_ids"] = ids
        merged.append(("-".join(map(str, ids)), merge_strings([x.content for x in ordered]), metadata))
    return remove_covered(merged, dupe_groups)


def order_group(group, adjacent):
    members = {m.id: m for m in group}
    remaining = set(members)
    out = []
    seed = group[0]
    while True:
        remaining.discard(seed.id)
        chain = deque([seed])
        to_prev, to_next = adjacent(seed, True), adjacent(seed, False)
        while remaining:
            before = len(remaining)
            if to_prev != NULL and to_prev in remaining:
                c = members[to_prev]
                remaining.remove(to_prev)
                chain.appendleft(c)
                to_prev = adjacent(c, True)
            else:
                to_prev = NULL
            if to_next != NULL and to_next in remaining:
                c = members[to_next]
                remaining.remove(to_next)
                chain.append(c)
                to_next = adjacent(c, False)
            else:
                to_next = NULL
            if len(remaining) == before:
                break
        out.extend(chain)
        if not remaining:
            return out
        seed = members[next(m.id for m in group if m.id in remaining)]


def remove_covered(merged, dupe_groups):
    by_size = sorted(range(len(merged)), key=lambda i: -len(merged[i][2]["merged_ids"]))
    covered = [False] * len(dupe_groups)
    kept = [False] * len(merged)
    for i in by_size:
        for cid in merged[i][2]["merged_ids"]:
            holding = [g for g, group in enumerate(dupe_groups) if cid in group]
            if not kept[i] and not any(covered[g] for g in holding):
                kept[i] = True
            for g in holding:
                covered[g] = True
    return [merged[i] for i in range(len(merged)) if kept[i]]
