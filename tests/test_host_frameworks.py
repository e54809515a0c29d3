"""Components run the way hosts run them beyond a plain asyncio.run.

The eager task factory, anyio's cancel scopes on the asyncio backend
(cancellation delivered again and again while a scope is cancelled, shielded
scopes), nest_asyncio's re-entrant loop as notebooks patch it, IPython's
top-level await, asyncio.Runner with a context of the caller's, and
asyncio.to_thread workers each running a loop of their own. In each case the
outcome must be what a component written in Python doing the same awaits
would give: the same result, the interruption the host asked for, nothing
left running, locks released, context variables where the host puts them.

Packages a host framework needs skip their tests when absent.
"""

from __future__ import annotations

import asyncio
import contextvars
import os

import pytest
from retriever_fixtures import corpus_chunks
from test_concurrency import COMPONENTS, eager_loop, ids, interrupt_after, make_components
from vexo_core.schema import Chunk
from vexo_datastore.core.filters.schema import FilterOperator
from vexo_inference.em_invoker import HashingEMInvoker
from vexo_inference.lm_invoker import CallableLMInvoker
from vexo_inference.request_processor import LMRequestProcessor
from vexo_inference.schema.lm_output import LMOutput
from vexo_retrieval.chunk_processor import DedupeChunkProcessor, MergingChunkProcessor
from vexo_retrieval.filter_extractor import LMFilterExtractor, RuleBasedFilterExtractor
from vexo_retrieval.filter_extractor.schema import (
    FieldDescriptor,
    FieldExtractionRule,
    MetadataCatalog,
    RuleBasedFilterConfig,
)
from vexo_retrieval.query_transformer import ManyToOneQueryTransformer, OneToOneQueryTransformer
from vexo_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer
from vexo_retrieval.reranker import SimilarityReranker
from vexo_retrieval.retrieval_parameter_extractor import LMBasedRetrievalParameterExtractor

TESTS = os.path.dirname(os.path.abspath(__file__))


async def pause(times: int = 3) -> None:
    for _ in range(times):
        await asyncio.sleep(0)


def model(reply):
    """A local model that suspends, then answers reply(messages)."""

    async def respond(messages):
        await pause()
        return reply(messages)

    return CallableLMInvoker(respond)


def more_components():
    """The components test_concurrency does not drive: name -> (call(input) -> coroutine, inputs)."""
    catalog = MetadataCatalog(
        fields=[
            FieldDescriptor(
                name="metadata.dept", python_type=str, allowed_values=["HR", "IT"], allowed_operators=[FilterOperator.EQ]
            )
        ]
    )
    lm_filters = LMFilterExtractor(
        model(
            lambda m: {
                "query": "docs",
                "query_filter": {"filters": [{"key": "metadata.dept", "operator": "eq", "value": "HR"}]},
            }
        ),
        catalog,
    )
    rule_filters = RuleBasedFilterExtractor(
        RuleBasedFilterConfig(
            query_filter={"metadata.dept": FieldExtractionRule(rule=r"dept (\w+)", operator=FilterOperator.EQ)}
        ),
        catalog,
    )
    one = OneToOneQueryTransformer(lm_invoker=model(lambda m: m[-1].text.upper()))
    many = ManyToOneQueryTransformer(lm_invoker=model(lambda m: "joined"))

    def sql(messages):  # wrong first, right once the error is quoted back
        return "SELECT name FROM users" if "Error" in str(messages) else "SELEC name FROM users"

    to_sql = TextToSQLQueryTransformer(max_retries=1, lm_invoker=model(sql), retry_lm_invoker=model(sql))
    parameters = LMBasedRetrievalParameterExtractor(
        LMRequestProcessor(lm_invoker=model(lambda m: LMOutput(structured_output={"query": "q"})))
    )
    merging, dedupe = MergingChunkProcessor(), DedupeChunkProcessor()
    chunks = [
        Chunk(id=f"c{i}", content=("alpha beta gamma delta " * 3)[i : i + 30], metadata={"n": i}) for i in range(6)
    ] + corpus_chunks()
    return {
        "lm-filter-extractor": (lambda q: lm_filters.extract(q), ["HR docs"]),
        "rule-filter-extractor": (lambda q: rule_filters.extract(q), ["dept HR now"]),
        "one-to-one-transformer": (lambda q: one.transform(q), ["abc", ["a", "b", "c"]]),
        "many-to-one-transformer": (lambda q: many.transform(q), [["a", "b"]]),
        "text-to-sql-transformer": (lambda q: to_sql.transform(q), [{"query": "all names", "schema": "users(name)"}]),
        "parameter-extractor": (lambda q: parameters.extract_parameters(q), ["latest"]),
        "merging-chunk-processor": (lambda q: merging.process_chunks(q), [chunks]),
        "dedupe-chunk-processor": (lambda q: dedupe.process_chunks(q), [chunks + chunks]),
    }


MORE = list(more_components())
EVERY = COMPONENTS + MORE


def outcome(result):
    if isinstance(result, (list, tuple)):
        return [outcome(item) for item in result]
    if isinstance(result, Chunk):
        return (result.id, result.content, result.score, result.metadata)
    if hasattr(result, "model_dump"):
        return result.model_dump()
    return ids(result)


def never_suspends(call, query):
    """Whether the call finishes without handing control to the loop."""

    async def first_step():
        coro = call(query)
        try:
            coro.send(None)
        except StopIteration:
            return True
        coro.close()
        return False

    return asyncio.run(first_step())


@pytest.fixture(scope="module")
def every():
    return {**make_components(), **more_components()}


def others_running():
    current = asyncio.current_task()
    return [t for t in asyncio.all_tasks() if t is not current and not t.done()]


# ---------------------------------------------------------------------------
# The eager task factory


@pytest.mark.parametrize("how", ["cancel", "timeout"])
@pytest.mark.parametrize("name", MORE)
def test_eager_tasks_give_the_same_results_and_interruptions(every, name, how):
    call, inputs = every[name]
    for query in inputs:
        expected = outcome(asyncio.run(call(query)))
        assert outcome(asyncio.run(call(query), loop_factory=eager_loop)) == expected
        for k in range(0 if how == "cancel" else 1, 200):

            async def attempt():
                got = await interrupt_after(lambda: call(query), k, how)
                await pause(10)
                return got, others_running(), outcome(await call(query))

            for factory in (None, eager_loop):
                got, left, again = asyncio.run(attempt(), loop_factory=factory)
                if got != "done":
                    assert got == ("cancelled" if how == "cancel" else "timed out"), (query, k, factory)
                assert left == [] and again == expected, (query, k, factory)
            if got == "done":
                break


# ---------------------------------------------------------------------------
# anyio on the asyncio backend


@pytest.mark.parametrize("name", EVERY)
def test_anyio_cancel_scope_at_every_step(every, name):
    """The component is the task's own coroutine (start_soon of the call), so
    anyio judges it by inspect.getcoroutinestate; after each cancellation the
    component answers the next call as before."""
    anyio = pytest.importorskip("anyio", reason="anyio is not installed")
    call, inputs = every[name]
    query = inputs[0]
    expected = outcome(asyncio.run(call(query)))

    async def main():
        cancelled = 0
        for k in range(200):
            done = []

            async def body():
                done.append(outcome(await call(query)))

            async with anyio.create_task_group() as group:
                group.start_soon(body)
                for _ in range(k):
                    if done:
                        break
                    await anyio.sleep(0)
                group.cancel_scope.cancel()
            assert others_running() == [], k
            assert outcome(await call(query)) == expected, k
            if done:
                assert done == [expected], k
                return cancelled
            cancelled += 1
        pytest.fail("never finished")

    # A call that never suspends has finished before anyio could cancel it, as a Python one would.
    assert anyio.run(main) >= (0 if never_suspends(call, query) else 1)


@pytest.mark.parametrize("name", EVERY)
def test_anyio_shielded_scope_and_expired_deadline(every, name):
    anyio = pytest.importorskip("anyio", reason="anyio is not installed")
    call, inputs = every[name]
    query = inputs[0]
    expected = outcome(asyncio.run(call(query)))

    synchronous = never_suspends(call, query)

    async def main():
        with anyio.CancelScope() as outer:
            outer.cancel()
            with anyio.CancelScope(shield=True):
                shielded = outcome(await call(query))
        try:
            with anyio.fail_after(0):
                expired = outcome(await call(query))
        except TimeoutError:
            expired = "timed out"
        with anyio.move_on_after(0) as scope:
            await call(query)
        return shielded, expired, scope.cancel_called

    shielded, expired, cancel_called = anyio.run(main)
    # A call that never suspends meets no checkpoint to be cancelled at, as a Python one would.
    assert shielded == expected and expired == (expected if synchronous else "timed out") and cancel_called


def test_anyio_cancels_again_while_a_hook_cleans_up_and_the_lock_is_released():
    """anyio throws CancelledError into the task again at each await while its
    scope is cancelled: a hook that awaits in its clean-up is cancelled there
    too, and the reranker's cache lock is released whichever await it hit."""
    anyio = pytest.importorskip("anyio", reason="anyio is not installed")
    cleanups = []

    class Stubborn(HashingEMInvoker):
        async def invoke(self, content):
            try:
                await pause()
            except asyncio.CancelledError:
                try:
                    await pause()
                    cleanups.append("finished")
                except asyncio.CancelledError:
                    cleanups.append("cancelled again")
                    raise
                raise
            return await super().invoke(content)

    reranker = SimilarityReranker(Stubborn())

    async def main():
        expected = [c.id for c in await reranker.rerank(corpus_chunks(), "ocean")]
        finished = []
        for k in range(40):
            reranker._query = None  # each call embeds its query inside the lock

            async def body():
                finished.append([c.id for c in await reranker.rerank(corpus_chunks(), "ocean")])

            async with anyio.create_task_group() as group:
                group.start_soon(body)
                for _ in range(k):
                    await anyio.sleep(0)
                group.cancel_scope.cancel()
            assert not reranker._query_lock.locked(), k
        assert finished and all(f == expected for f in finished)
        return [c.id for c in await reranker.rerank(corpus_chunks(), "ocean")] == expected

    assert anyio.run(main)
    assert cleanups and set(cleanups) == {"cancelled again"}


# ---------------------------------------------------------------------------
# nest_asyncio and IPython (each in an interpreter of its own: both patch the host)


def test_nested_runs_inside_hooks_under_nest_asyncio(run_py_json):
    """A notebook's asyncio.run inside a running component: from an async hook
    (the embedder) and from plain callbacks the component calls between its
    awaits (a similarity function, an extract function)."""
    pytest.importorskip("nest_asyncio", reason="nest_asyncio is not installed")
    got = run_py_json(
        f"""
        import asyncio, json, sys
        sys.path.insert(0, {TESTS!r})
        import nest_asyncio
        nest_asyncio.apply()
        import test_concurrency as tc
        from retriever_fixtures import corpus_chunks
        from vexo_inference.em_invoker import HashingEMInvoker
        from vexo_inference.lm_invoker import CallableLMInvoker
        from vexo_retrieval.query_transformer import OneToOneQueryTransformer
        from vexo_retrieval.reranker import SimilarityReranker

        inner = {{}}
        nested = []
        depth = [0]

        def run_inner():
            # One level of nesting, a few times per outer call.
            if inner and depth[0] == 0 and len(nested) < 3:
                call, query, wanted = inner["job"]
                depth[0] += 1
                try:
                    nested.append(tc.ids(asyncio.run(call(query))) == wanted)
                finally:
                    depth[0] -= 1

        class Nesting(HashingEMInvoker):
            async def invoke(self, content):
                await asyncio.sleep(0)
                run_inner()
                return await super().invoke(content)

        tc.YieldingEmbedder = Nesting
        made = tc.make_components()
        expected = {{n: tc.ids(asyncio.run(made[n][0](made[n][1][0]))) for n in tc.COMPONENTS}}

        def dot(a, b):
            run_inner()
            return sum(x * y for x, y in zip(a, b))

        def extract(result):
            run_inner()
            return result

        reranker = SimilarityReranker(HashingEMInvoker(), similarity_func=dot)
        transformer = OneToOneQueryTransformer(lm_invoker=CallableLMInvoker(tc.expand), extract_func=extract)
        plain = {{
            "reranker": [c.id for c in asyncio.run(reranker.rerank(corpus_chunks(), "ocean"))],
            "transformer": asyncio.run(transformer.transform(["x", "y"])),
        }}
        wrong = []
        for outer in tc.COMPONENTS:
            for other in ("ensemble", "hierarchical", "one-to-many-transformer"):
                if other == outer:
                    continue
                inner["job"] = (made[other][0], made[other][1][0], expected[other])
                nested.clear()
                if tc.ids(asyncio.run(made[outer][0](made[outer][1][0]))) != expected[outer] or not all(nested):
                    wrong.append((outer, other, nested[:]))

        async def callbacks():
            return await asyncio.gather(reranker.rerank(corpus_chunks(), "ocean"), transformer.transform(["x", "y"]))

        inner["job"] = (made["ensemble"][0], made["ensemble"][1][0], expected["ensemble"])
        nested.clear()
        ranked, transformed = asyncio.run(callbacks())
        if [c.id for c in ranked] != plain["reranker"] or transformed != plain["transformer"] or not nested:
            wrong.append(("callbacks", nested[:]))
        print(json.dumps(wrong))
        """
    )
    assert got == []


def test_top_level_await_in_ipython(run_py_json):
    pytest.importorskip("IPython", reason="IPython is not installed")
    got = run_py_json(
        f"""
        import json
        from IPython.core.interactiveshell import InteractiveShell

        shell = InteractiveShell.instance()
        shell.autoawait = True
        cells = [
            "import asyncio, sys; sys.path.insert(0, {TESTS!r})",
            "import test_concurrency as tc; made = tc.make_components()",
            "expected = {{n: tc.ids(await made[n][0](made[n][1][0])) for n in tc.COMPONENTS}}",
            "together = await asyncio.gather(*(made[n][0](made[n][1][0]) for n in tc.COMPONENTS))",
            "assert [tc.ids(r) for r in together] == [expected[n] for n in tc.COMPONENTS]",
            "task = asyncio.ensure_future(made['pii-aware'][0]('ocean tides'))\\nawait asyncio.sleep(0)\\ntask.cancel()",
            "try:\\n    await task\\nexcept asyncio.CancelledError:\\n    cancelled = True",
            "try:\\n    await asyncio.wait_for(made['hierarchical'][0]('ocean tides'), 0)\\n"
            "except TimeoutError:\\n    timed_out = True",
            "assert cancelled and timed_out and tc.ids(await made['ensemble'][0]('ocean tides')) == expected['ensemble']",
        ]
        failed = []
        for cell in cells:
            result = shell.run_cell(cell)
            if not result.success:
                failed.append((cell, repr(result.error_before_exec or result.error_in_exec)))
        print(json.dumps(failed))
        """
    )
    assert got == []


# ---------------------------------------------------------------------------
# Context variables: asyncio.Runner with the caller's context

SEEN = contextvars.ContextVar("seen")


class Marking(HashingEMInvoker):
    """Each call records how many marks earlier calls of its task left, then adds its own."""

    counts: list[int] = []

    async def invoke(self, content):
        await pause(1)
        marks = SEEN.get(())
        self.counts.append(len(marks))
        SEEN.set((*marks, "m"))
        return await super().invoke(content)


@pytest.mark.parametrize("loop_factory", [None, eager_loop], ids=["default-tasks", "eager-tasks"])
def test_hooks_share_the_callers_context_as_python_awaits_would(monkeypatch, loop_factory):
    """Awaited one after another (a hierarchy's levels, a reranker's query then
    its chunks), a later hook sees what an earlier one set, and so does the
    caller's context afterwards; hooks run by a gather each get a copy of their
    own (the ensemble's children, the PII-aware retriever's two searches),
    which the caller never sees."""
    import test_concurrency

    monkeypatch.setattr(test_concurrency, "YieldingEmbedder", Marking)
    made = make_components()
    sequential = {"hierarchical": [0, 1, 2, 3], "similarity-reranker": [0, 1]}
    gathered = {"ensemble": [0, 0, 1, 1], "pii-aware": [0, 0, 1, 1]}
    for name, counts in {**sequential, **gathered}.items():
        call, inputs = made[name]
        Marking.counts = []
        context = contextvars.copy_context()
        context.run(SEEN.set, ("caller",))
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            runner.run(call(inputs[0]), context=context)
        assert sorted(n - 1 for n in Marking.counts) == counts, name
        left = context[SEEN]
        assert left == (("caller",) + ("m",) * len(counts) if name in sequential else ("caller",)), name


# ---------------------------------------------------------------------------
# asyncio.to_thread workers, each running its own loop over shared components


def test_to_thread_workers_with_loops_of_their_own_share_components(every):
    """The SQL retrievers (both generations) are left out: the stand-in SQLite
    stores share one connection, which is not safe for statements from several
    threads at once, whatever drives it."""
    names = [n for n in EVERY if n not in ("sql-with-corrections", "legacy-sql-with-corrections")]
    jobs = [(n, q) for n in names for q in every[n][1]]
    expected = [outcome(asyncio.run(every[n][0](q))) for n, q in jobs]

    def worker(offset):
        order = list(range(offset, len(jobs))) + list(range(offset))

        async def main():
            results = await asyncio.gather(*(every[jobs[i][0]][0](jobs[i][1]) for i in order))
            return [jobs[i][0] for i, r in zip(order, results) if outcome(r) != expected[i]]

        return [wrong for _ in range(3) for wrong in asyncio.run(main(), loop_factory=eager_loop if offset % 2 else None)]

    async def main():
        return await asyncio.gather(*(asyncio.to_thread(worker, i) for i in range(4)))

    assert asyncio.run(main()) == [[]] * 4
