"""Operations run with the interpreter's allocations failing: only the n-th, every one from the
n-th on, or a short run of them, for n = 0, 1, ... until the operation completes. Each failed run
raises MemoryError (or an error that keeps one as its cause or context), never a SystemError or
an unrelated error; the interpreter survives; and the same objects then give what a run that
never failed gives.

Each sweep runs in an interpreter of its own, so a crash fails its case instead of the session.
The operations are chosen to run as little host code of Python or of pydantic as may be between
the injection and the return: those fail in ways of their own under the same injection (the
interpreter crashes after failing to make a function, or in its warning of a coroutine never
awaited), which is no concern of this library."""

from __future__ import annotations

import importlib.util
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs the interpreter's _testcapi (set_nomemory)"
)

PRELUDE = r"""
import asyncio, gc, json, types, warnings
import _testcapi
from types import SimpleNamespace

warnings._warn_unawaited_coroutine = lambda coro: None

def memory_error_in(error):
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, MemoryError):
            return True
        error = error.__cause__ or error.__context__
    return False

def drive(value):
    # A coroutine is stepped by hand: what fails is ours, not an event loop's.
    if not isinstance(value, types.CoroutineType) and not hasattr(type(value), "__await__"):
        return value
    step = value.__await__()
    try:
        while True:
            assert step.send(None) is None, "suspended on a future"
    except StopIteration as end:
        return end.value

def result(call, args):
    # A StopIteration is a coroutine step that finished: its value is the result.
    try:
        return repr(drive(call(*args)))
    except StopIteration as done:
        return repr(done.value) if type(done.value).__repr__ is not object.__repr__ else type(done.value).__name__

def sweep(make, call, widths=(1, 0), limit=2000, quiet=20, reuse=True, prepare=lambda: None):
    # widths: how many allocations fail from the n-th on (0: all of them).
    expected = result(call, make())
    found = []
    for width in widths:
        completed = 0
        for n in range(limit):
            args = make()
            prepare()
            gc.collect()
            gc.disable()
            error = None
            try:
                _testcapi.set_nomemory(n, n + width if width else 0)
                try:
                    drive(call(*args))
                finally:
                    _testcapi.remove_mem_hooks()
            except StopIteration:
                pass
            except BaseException as e:
                error = e
            gc.enable()
            if error is None:
                completed += 1
                if completed == quiet:
                    break
                continue
            completed = 0
            if isinstance(error, SystemError) or not memory_error_in(error):
                found.append(f"n={n} width={width}: {type(error).__name__}: {error}")
            error = None
            again = result(call, args if reuse else make())
            if again != expected:
                found.append(f"n={n} width={width}: afterwards {again} instead of {expected}")
            del args
    print(json.dumps(found[:5]))
"""

CASES = {
    # A str made from C++ text that cannot be allocated is the host's MemoryError,
    # not a RuntimeError of the binding library.
    "str from C++ text": r"""
        from vexo_retrieval.chunk_processor.mergers import concatenate
        merge = concatenate("-")
        sweep(lambda: (["a", "b", 3],), merge, widths=(1,))
    """,
    # A new set, dict or list that cannot be allocated raises; it is never used as a null.
    "new set": r"""
        from vexo_retrieval.utils.rank_fusion import unique_by_key
        sweep(lambda: ([1, 2, 1, 3], abs), lambda items, key: list(unique_by_key(items, key)), widths=(1,))
    """,
    # The dict free list answers most new dicts without an allocation: emptied
    # first (the dicts held before are let go, then more are made than it
    # keeps), a new dict is an allocation that can fail.
    "new dict": r"""
        import vexo_testing as t
        held = None
        def drain():
            global held
            held = None
            held = [{} for _ in range(200)]
        def callee(**kwargs):
            return sorted(kwargs.items())
        proxy = types.MappingProxyType({"a": 1})
        sweep(lambda: (callee, proxy), t.kwargs_of, widths=(1,), prepare=drain)
    """,
    "coroutines awaiting each other": r"""
        import vexo_testing as t
        async def leaf():
            await asyncio.sleep(0)
            return 5
        sweep(lambda: (), lambda: t.await_frames(leaf(), depth=3), widths=(1,))
    """,
    "attempt of a failing await": r"""
        import vexo_testing as t
        async def fail():
            await asyncio.sleep(0)
            raise ValueError("no")
        async def outcome():
            kind, error = await t.attempt(fail())
            return kind, type(error).__name__
        sweep(lambda: (), outcome, widths=(1,))
    """,
    "async with": r"""
        import vexo_testing as t
        class Manager:
            async def __aenter__(self):
                await asyncio.sleep(0)
                return "v"
            async def __aexit__(self, *exc):
                await asyncio.sleep(0)
                return False
        async def body(value):
            await asyncio.sleep(0)
            return value + "!"
        sweep(lambda: (Manager(), body), t.async_with, widths=(1,))
    """,
    "message template": r"""
        import vexo_testing as t
        sweep(lambda: ("a", 2), t.fill, widths=(1,))
    """,
    "lazy iterator": r"""
        import vexo_testing as t
        sweep(lambda: (5,), lambda n: list(t.count(n)), widths=(1,))
    """,
    "metadata merger": r"""
        from vexo_retrieval.chunk_processor import ChunkMetadataMerger
        merger = ChunkMetadataMerger()
        sweep(lambda: ([{"a": 1, "b": [1]}, {"a": 2, "c": "x"}],), merger.merge, widths=(1,))
    """,
    "query transformer without a model": r"""
        from vexo_retrieval.query_transformer import NoOpQueryTransformer
        transformer = NoOpQueryTransformer()
        sweep(lambda: (["a", "b"],), transformer.transform, widths=(1,))
    """,
    # A warning's text is filled from its template in a list of pieces.
    "weights normalised with a warning": r"""
        from vexo_retrieval.retriever.pii_aware_utils import validate_weights
        sweep(lambda: ([1, 3.5],), validate_weights)
    """,
    # The default of a getattr, made before the attribute is looked up.
    "multimodal store check": r"""
        from vexo_datastore.data_store.base import CapabilityType
        from vexo_retrieval.retriever import MultimodalVectorRetriever
        invoker = SimpleNamespace(_supported_attachments={"image"})
        store = SimpleNamespace(registered_capabilities=[CapabilityType.VECTOR],
                                vector=SimpleNamespace(em_invoker=invoker))
        sweep(lambda: (store,), MultimodalVectorRetriever._validate_store)
    """,
    # Lists and sets built while the children are walked.
    "parent ids and result chunks": r"""
        from vexo_core.schema import Chunk
        from vexo_datastore.data_store import InMemoryDataStore
        from vexo_inference.em_invoker import HashingEMInvoker
        from vexo_retrieval.retriever import ParentDocumentRetriever
        store = InMemoryDataStore([], em_invoker=HashingEMInvoker())
        retriever = ParentDocumentRetriever(store, store)
        children = [Chunk(id=f"k{i}", content="c", metadata={"parent_chunk": p})
                    for i, p in enumerate(["p1", "p2", "p1", ""])]
        parents = {p: Chunk(id=p, content=f"parent {p}") for p in ("p1", "p2")}
        sweep(lambda: (children,), retriever._extract_parent_ids)
        order = ["p1", "p2", "p1", None]
        sweep(lambda: (children, order, parents), retriever._build_result_chunks)
    """,
    # Keys of the result record, made as text on each call.
    "web result metadata": r"""
        from vexo_retrieval.retriever import NimbrelWebRetriever
        retriever = NimbrelWebRetriever("http://127.0.0.1:9", "token")
        item = {"title": "t", "id": "i", "author": "a", "published_date": "2024"}
        meta = {"source_type": "web", "created_at": "x"}
        sweep(lambda: (item, meta, "q", 3, "s"), retriever._build_chunk_metadata)
    """,
    # The toolkit's coroutine: its result goes when StopIteration cannot be
    # made, and the result's own deallocation allocates (a materialised
    # instance dict) and, failing, reports and clears the error. Every
    # allocation failing from one on starves the host's own code, so the
    # failures come in short runs, over the first allocations of the last step.
    "coroutine result dropped": r"""
        import operator
        import vexo_testing as t
        class Record:
            def __init__(self):
                self.a = 1
                self.__dict__
        @types.coroutine
        def pause_then(value):
            yield
            return value
        def started():
            coro = t.await_one(pause_then(Record()))
            coro.send(None)
            return (coro.send, None)
        sweep(started, operator.call, widths=(1, 2, 3, 4), limit=12, reuse=False)
    """,
}


@pytest.mark.parametrize("body", list(CASES.values()), ids=list(CASES))
def test_failed_allocations_raise_memory_error_and_leave_objects_working(body, run_py_json):
    assert run_py_json(PRELUDE + textwrap.dedent(body)) == []
