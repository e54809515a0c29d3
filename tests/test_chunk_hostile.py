"""Hostile input at every public entry of chunk post-processing.

Each group runs in its own interpreter with the debug memory hooks on, so a
crash or a hang is reported as a failed test (with the last case started, from
stderr) instead of taking the test session down. A case names the exception it
must raise, must succeed ("ok"), or only has to end in a Python exception or a
result ("any").
"""

from __future__ import annotations

import pytest

from hostile import mismatches, program, run_alone

PRELUDE = r'''
import asyncio, gc, json, sys
from vexo_core.schema import Chunk
from vexo_retrieval.chunk_processor import (
    ChunkMetadataMerger, DedupeChunkProcessor, MergingChunkProcessor,
    concatenate, merge_overlapping_strings, pick_first, pick_last,
)
from vexo_retrieval.chunk_processor.mergers import _find_overlap, _get_common_prefix
from vexo_retrieval.exceptions import RetrievalValueError

class Boom(Exception):
    pass

class StrBoom:
    def __str__(self):
        raise Boom("str")

class EqBoom:
    """Hashes like the id 'a' and fails when compared."""
    def __hash__(self):
        return hash("a")
    def __eq__(self, other):
        raise Boom("eq")

class Encodes(str):
    def encode(self, *args):
        return b"same bytes"

def bare(**fields):
    """A chunk built without validation, so any field can hold anything."""
    return Chunk.model_construct(**fields)

def without_id():
    c = Chunk(id="x", content="c")
    del c.__dict__["id"]
    return c

def dedupe(chunks):
    return asyncio.run(DedupeChunkProcessor().process_chunks(chunks))

def merge(chunks, processor=None):
    return asyncio.run((processor or MergingChunkProcessor()).process_chunks(chunks))

def node(id, prev=None, next=None, content=None, **metadata):
    if prev is not None:
        metadata["prev_chunk_id"] = prev
    if next is not None:
        metadata["next_chunk_id"] = next
    return Chunk(id=id, content=f"<{id}>" if content is None else content, metadata=metadata)

def ring(n):
    ids = [f"c{i}" for i in range(n)]
    return [node(ids[i], prev=ids[i - 1], next=ids[(i + 1) % n]) for i in range(n)]

def chains(n, length=10, dupe_every=7):
    out = []
    for i in range(n):
        doc, pos = divmod(i, length)
        meta = {"doc": doc}
        if pos > 0:
            meta["prev_chunk_id"] = f"d{doc}-{pos - 1}"
        if pos < length - 1:
            meta["next_chunk_id"] = f"d{doc}-{pos + 1}"
        if i % dupe_every == 0:
            meta["dupes"] = {f"dup{i}": {"doc": doc}}
        out.append(Chunk(id=f"d{doc}-{pos}", content=f"part {pos} of {doc} shared {pos + 1}", metadata=meta))
    return out

def one_way(n):
    # f0 names f1 as its next chunk; every later chunk names the one after it as
    # its previous chunk, which names it back by no link: no walk from f0 goes
    # past f1, and every member must still be placed once.
    return [node("f0", next="f1")] + [node(f"f{i}", prev=f"f{i + 1}" if i + 1 < n else None) for i in range(1, n)]

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

def count_members(out):
    return sorted(i for c in out for i in c.metadata["merged_ids"])

BIG = "lorem ipsum " * 83_334  # a million characters

'''

DEDUPE = [
    ("content None", "dedupe([bare(id='a', content=None)])", "AttributeError"),
    ("content bytes", "dedupe([bare(id='a', content=b'x')])", "AttributeError"),
    ("content int", "dedupe([bare(id='a', content=5)])", "AttributeError"),
    ("lone surrogate", "dedupe([Chunk(id='a', content='x\\ud800')])", "UnicodeEncodeError"),
    ("own encode", "expect(['a'], [c.id for c in dedupe([bare(id='a', content=Encodes('1'), metadata={}), bare(id='b', content=Encodes('2'), metadata={})])])", "ok"),
    ("missing id", "dedupe([without_id()])", "AttributeError"),
    ("unhashable id", "dedupe([bare(id=['a'], content='x')])", "TypeError"),
    ("id eq raises", "dedupe([Chunk(id='a', content='x'), bare(id=EqBoom(), content='y')])", "Boom"),
    ("kept metadata None", "dedupe([bare(id='a', content='x', metadata=None), Chunk(id='b', content='x')])", "any"),
    ("duplicate metadata None", "expect({'b': None}, dedupe([Chunk(id='a', content='x'), bare(id='b', content='x', metadata=None)])[0].metadata['dupes'])", "ok"),
    ("not chunks", "dedupe([Chunk(id='a'), 'b'])", "RetrievalValueError"),
    ("not iterable", "dedupe(5)", "TypeError"),
    # The check reads a generator to its end; the hook gets its items.
    ("generator", "expect(['a'], [c.id for c in dedupe(c for c in [Chunk(id='a')])])", "ok"),
    ("million characters", "expect(2, len(dedupe([Chunk(id='a', content=BIG), Chunk(id='b', content=BIG), Chunk(id='c', content=BIG + '.')])))", "ok"),
    ("50,000 chunks", "expect(35_000, len(dedupe([Chunk(id=str(i), content=str(i % 35_000)) for i in range(50_000)])))", "ok"),
]

MERGING = [
    ("content None", "expect('None', merge([bare(id='a', content=None, metadata={})])[0].content)", "ok"),
    ("content bytes", "merge([Chunk(id='a', content=b'x')])", "ok"),
    ("missing id", "merge([without_id()])", "AttributeError"),
    ("unhashable id", "merge([bare(id=['a'], content='x', metadata={})])", "TypeError"),
    ("metadata None", "merge([bare(id='a', content='x', metadata=None)])", "TypeError"),
    ("unhashable neighbour", "merge([node('a', next=['b']), node('b')])", "TypeError"),
    ("unhashable neighbour never read", "expect(['first'], [c.content for c in merge([node('a', content='first'), node('a', next=['x']), node('a')])])", "ok"),
    ("neighbour eq raises", "merge([node('a'), node('b', next=EqBoom())])", "Boom"),
    ("dupes not a mapping", "merge([node('a', dupes=['b'])])", "AttributeError"),
    ("dupes key not a str", "merge([node('a', dupes={1: {}})])", "ValidationError"),
    ("dupes value not a dict", "merge([node('a', dupes={'b': 5})])", "ValidationError"),
    ("dupes items not pairs", "merge([node('a', dupes=type('M', (dict,), {'items': lambda self: [(1, 2, 3)]})(x=1))])", "ValueError"),
    ("id merger raises", "merge([node('a')], MergingChunkProcessor(id_merger_func=lambda ids: 1 / 0))", "ZeroDivisionError"),
    ("id merger not a str", "merge([node('a')], MergingChunkProcessor(id_merger_func=lambda ids: 5))", "ValidationError"),
    ("metadata merger gives a list", "merge([node('a')], MergingChunkProcessor(metadata_merger=type('L', (), {'merge': lambda self, m: []})()))", "TypeError"),
    ("merged ids unhashable", "merge([node('a')], MergingChunkProcessor(id_merger_func=lambda ids: (ids.append([1]), 'x')[1]))", "TypeError"),
    ("content value fails str", "merge([node('a', content='x'), node('b')], MergingChunkProcessor(content_merger_func=lambda cs: str(StrBoom())))", "Boom"),
    ("bad step result", "merge([node('a', next='b'), node('b', prev='a')], type('P', (MergingChunkProcessor,), {'_process_adjacent_chunk': lambda self, *a: None})())", "TypeError"),
    ("sort gives nothing", "merge([node('a')], type('P', (MergingChunkProcessor,), {'_sort_chunk_group': lambda self, g: []})())", "ok"),
    ("step never ends a walk", "merge([node('a', next='b'), node('b')], type('P', (MergingChunkProcessor,), {'_process_adjacent_chunk': lambda self, r, s, m, t, p=True: (r, s, 'b')})())", "ok"),
    ("unhashable keys", "merge([node('a')], MergingChunkProcessor(prev_chunk_id_metadata=['k']))", "TypeError"),
    ("self links", "expect([['a'], ['b']], [c.metadata['merged_ids'] for c in merge([node('a', prev='a', next='a'), node('b', prev='b')])])", "ok"),
    ("ring of 50,000", "expect(50_000, len(merge(ring(50_000))[0].metadata['merged_ids']))", "ok"),
    ("one-way links", "expect(sorted(f'f{i}' for i in range(50_000)), count_members(merge(one_way(50_000))))", "ok"),
    ("50,000 chunks in chains", "expect(5_000, len(merge(chains(50_000))))", "ok"),
    ("million characters", "expect(BIG + 'x\\ny' + BIG.rstrip(), merge([node('a', next='b', content=BIG + 'x'), node('b', prev='a', content='y' + BIG)])[0].content)", "ok"),
    ("million characters overlapping", "expect(True, len(BIG) < len(merge([node('a', next='b', content=BIG), node('b', prev='a', content=BIG)])[0].content) < 2 * len(BIG))", "ok"),
    ("not chunks", "merge([None])", "RetrievalValueError"),
]

MERGERS = [
    ("str fails", "merge_overlapping_strings()([StrBoom(), 'a'])", "Boom"),
    ("concat str fails", "concatenate()(['a', StrBoom()])", "Boom"),
    ("values not iterable", "merge_overlapping_strings()(5)", "TypeError"),
    ("negative window", "merge_overlapping_strings(max_window=-5)", "ValueError"),
    ("negative overlap", "merge_overlapping_strings(min_overlap=-1)", "ValueError"),
    ("float window at use", "merge_overlapping_strings(max_window=2.0)(['a', 'b'])", "TypeError"),
    ("huge window", "expect('ab\\ncd', merge_overlapping_strings(max_window=10**100)(['abc', 'cd']))", "ok"),
    ("delimiter bytes", "merge_overlapping_strings(b'-')(['a', 'b'])", "TypeError"),
    ("pick from non-indexable", "pick_first({1})", "TypeError"),
    ("pick from None", "expect(None, pick_last(None))", "ok"),
    ("prefix of non-strings", "_get_common_prefix([1, 2])", "TypeError"),
    ("overlap of million", "expect('', _find_overlap(BIG, BIG[::-1] + 'q', 1, 10**9))", "any"),
    ("metadata merge of non-dicts", "ChunkMetadataMerger().merge([1, 2])", "AttributeError"),
    ("metadata retained list", "ChunkMetadataMerger(retained_keys=['a']).merge([{'a': 1}])", "TypeError"),
    ("merger raises", "ChunkMetadataMerger(default_merger_func=lambda v: 1 / 0).merge([{'a': 1}])", "ZeroDivisionError"),
]

GROUPS = {
    "dedupe": (DEDUPE, "expect(['a'], [c.id for c in dedupe([Chunk(id='a', content='x'), Chunk(id='b', content='x')])])"),
    "merging": (MERGING, "expect(['a-b'], [c.id for c in merge([node('a', next='b'), node('b', prev='a')])])"),
    "mergers": (MERGERS, "expect('a\\nbc', merge_overlapping_strings()(['ab', 'bc']))"),
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_input_gives_python_errors(run_py, group):
    cases, sanity = GROUPS[group]
    out = run_py(program(PRELUDE, cases, sanity), timeout=300, flags=("-X", "dev"))
    assert mismatches(out, cases) == []


# --- merging: which failures switch roads, and one rule on both: one interpreter per case -----------

ALONE_PRELUDE = PRELUDE + r'''
class ByMethods(MergingChunkProcessor):
    """One step overridden by a call to the original: the method-by-method road."""
    def _get_adjacent_chunk_id(self, chunk, is_prev=True):
        return super()._get_adjacent_chunk_id(chunk, is_prev)

def merged(chunks, processor=None):
    return [c.metadata["merged_ids"] for c in merge(chunks, processor)]

def ending(call):
    try:
        return "result", call()
    except BaseException as e:
        return "raised", f"{type(e).__name__}: {e}"

def same_on_both_roads(make):
    """How merging ends on the one-pass road and on the method-by-method road: the same."""
    return expect(ending(lambda: merged(make())), ending(lambda: merged(make(), ByMethods())))

class OnceMeta(dict):
    """Metadata whose get raises `exc` on its first call, and counts its calls."""
    def __init__(self, exc, **items):
        super().__init__(**items)
        self.exc, self.gets = exc, 0
    def get(self, key, default=None):
        self.gets += 1
        if self.exc is not None:
            exc, self.exc = self.exc, None
            raise exc
        return super().get(key, default)

class OnceValue:
    """A neighbour value whose hash or == raises `exc` once."""
    def __init__(self, exc, where):
        self.exc, self.where = exc, where
    def fire(self, where):
        if self.where == where and self.exc is not None:
            exc, self.exc = self.exc, None
            raise exc
    def __hash__(self):
        self.fire("hash")
        return 7
    def __eq__(self, other):
        self.fire("eq")
        return self is other

def with_meta(exc):
    meta = OnceMeta(exc, next_chunk_id="b")
    chunks = [bare(id="a", content="<a>", metadata=meta), node("b", prev="a")]
    return outcome(lambda: merge(chunks)), meta.gets

def with_value(exc, where):
    chunks = [bare(id="a", content="<a>", metadata={"next_chunk_id": OnceValue(exc, where)}), node("b")]
    return outcome(lambda: merge(chunks))

class Reversed(MergingChunkProcessor):
    def _sort_chunk_group(self, group):
        return list(reversed(super()._sort_chunk_group(group)))

def given_reversed(collect):
    """A processor whose instance dict compares a key while `_sort_chunk_group` is looked for, and that
    comparison gives it the class Reversed (collecting the class it had, when `collect`)."""
    Doomed = type("Doomed", (MergingChunkProcessor,), {})
    processor = Doomed()
    class Key(str):
        def __hash__(self):
            return hash("_sort_chunk_group")
        def __eq__(self, other):
            if type(processor) is not Reversed:
                processor.__class__ = Reversed
                if collect:
                    gc.collect()
            return False
    processor.__dict__[Key("unrelated")] = None
    return processor

class Dashy(str):
    """Equal to "-" (no neighbour), but hashed as its own text."""
    def __eq__(self, other):
        return other == "-" or str.__eq__(self, other)
    __hash__ = str.__hash__
'''

ALONE = [
    ("get-interrupted", "expect(('KeyboardInterrupt: ', 1), with_meta(KeyboardInterrupt()))", "ok"),
    ("get-exit", "expect(('SystemExit: 3', 1), with_meta(SystemExit(3)))", "ok"),
    ("get-out-of-memory", "expect(('MemoryError: ', 1), with_meta(MemoryError()))", "ok"),
    ("get-fails-once", "expect(('Boom: get', 1), with_meta(Boom('get')))", "ok"),
    ("hash-interrupted", "expect('KeyboardInterrupt: ', with_value(KeyboardInterrupt(), 'hash'))", "ok"),
    ("eq-out-of-memory", "expect('MemoryError: ', with_value(MemoryError(), 'eq'))", "ok"),
    ("eq-exit", "expect('SystemExit: 0', with_value(SystemExit(0), 'eq'))", "ok"),
    ("unhashable-neighbour-same-on-both-roads",
     "same_on_both_roads(lambda: [bare(id='a', content='x', metadata={'next_chunk_id': ['b']}), node('b', prev='a')])", "ok"),
    ("neighbour-equal-to-dash", "same_on_both_roads(lambda: [bare(id='a', content='x', metadata={'next_chunk_id': Dashy('b')}), node('b', prev='a')])", "ok"),
    # A step replaced while the processor asks whether it was: the replacement runs.
    ("class-given-while-a-step-is-looked-for",
     "expect(['b-a'], [c.id for c in merge([node('a', next='b'), node('b', prev='a')], given_reversed(False))])", "ok"),
    ("class-given-and-old-one-collected-while-a-step-is-looked-for",
     "expect(['b-a'], [c.id for c in merge([node('a', next='b'), node('b', prev='a')], given_reversed(True))])", "ok"),
    ("neighbour-equal-to-dash-result",
     "expect([['a'], ['b']], merged([bare(id='a', content='x', metadata={'next_chunk_id': Dashy('b')}), node('b')]))", "ok"),
]


@pytest.mark.parametrize("case", ALONE, ids=[c[0] for c in ALONE])
def test_merging_lets_interrupts_through_and_keeps_one_rule(run_py, case):
    assert run_alone(run_py, ALONE_PRELUDE, case, GROUPS["merging"][1], timeout=300) == []
