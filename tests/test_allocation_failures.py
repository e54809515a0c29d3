"""Retrievers and their helpers when the interpreter cannot allocate.

Each case makes the n-th allocation fail (only that one, then every one from
it on, or a short run of them) for n = 0, 1, ... until a call completes, in a fresh interpreter so that
a crash is reported rather than taking the session down. Every failed call must
raise MemoryError (an error that keeps it as cause or context counts), never a
SystemError or an unrelated error; once memory is back, the same objects give
what a call that never failed gives.

The calls are chosen to run no host code of Python or of pydantic between the
injection and the return: those fail in ways of their own under the same
injection, which is no concern of this library.
"""

from __future__ import annotations

import importlib.util
import json
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi (set_nomemory)"
)

PRELUDE = r"""
import gc, json, _testcapi
from types import SimpleNamespace
from vexo_core.schema import Chunk

def memory_error_in(error):
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, MemoryError):
            return True
        error = error.__cause__ or error.__context__
    return False

# Fails allocations n .. n+width-1 (width 0: every one from n on) around call(*make()).
# A StopIteration is a coroutine step that finished: its value is the result.
def result(call, args):
    try:
        return repr(call(*args))
    except StopIteration as done:
        return repr(done.value) if type(done.value).__repr__ is not object.__repr__ else type(done.value).__name__

def sweep(make, call, limit=2000, widths=(1, 0), reuse=True):
    expected = result(call, make())
    found = []
    for width in widths:
        completed = 0
        for n in range(limit):
            args = make()
            gc.collect()
            error = None
            try:
                _testcapi.set_nomemory(n, n + width if width else 0)
                try:
                    call(*args)
                finally:
                    _testcapi.remove_mem_hooks()
            except StopIteration:
                pass
            except BaseException as e:
                error = e
            if error is None:
                completed += 1
                if completed == 3:
                    break
                continue
            completed = 0
            if isinstance(error, SystemError) or not memory_error_in(error):
                found.append(f"n={n} width={width}: {type(error).__name__}: {error}")
            again = result(call, args if reuse else make())
            if again != expected:
                found.append(f"n={n} width={width}: afterwards {again} instead of {expected}")
            del args, error
    print(json.dumps(found[:5]))
"""

CASES = {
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
        from vexo_datastore.data_store import InMemoryDataStore
        from vexo_inference.em_invoker import HashingEMInvoker
        from vexo_retrieval.retriever import ParentDocumentRetriever
        store = InMemoryDataStore([], em_invoker=HashingEMInvoker())
        retriever = ParentDocumentRetriever(store, store)
        children = [Chunk(id=f"k{i}", content="c", metadata={"parent_chunk": p}) for i, p in enumerate(["p1", "p2", "p1", ""])]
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
        import operator, types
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
        sweep(started, operator.call, limit=12, widths=(1, 2, 3, 4), reuse=False)
    """,
}


@pytest.mark.parametrize("body", list(CASES.values()), ids=list(CASES))
def test_failed_allocations_raise_memory_error_and_leave_objects_working(run_py, body):
    out = run_py(PRELUDE + textwrap.dedent(body))
    for line in out.strip().splitlines():
        assert json.loads(line) == []
