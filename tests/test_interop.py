"""The interop toolkit seen from the host: C++ coroutines and methods behave as Python's own."""

import asyncio
import copy
import decimal
import gc
import inspect
import pickle
import subprocess
import sys
import textwrap
import types
import weakref
from pathlib import Path

import numpy as np
import pydantic
import pytest

from hostile import run_alone
from vexo_retrieval import RetrievalRuntimeError, RetrievalValueError
import vexo_testing as t


async def value_after_yield(x):
    await asyncio.sleep(0)
    return x


async def immediate(x):
    return x


def run(coro):
    return asyncio.run(coro)


class TestCoroutine:
    def test_is_a_coroutine_and_runs_only_when_awaited(self):
        seen = []

        async def record():
            seen.append(1)
            return "done"

        coro = t.await_one(record())
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert seen == []
        assert run(coro) == "done"
        assert seen == [1]

    def test_coroutine_function_is_recognised(self):
        assert inspect.iscoroutinefunction(t.await_one)
        assert inspect.iscoroutinefunction(t.Probe.run)
        assert inspect.iscoroutinefunction(t.Probe().run)
        assert not inspect.iscoroutinefunction(t.Probe.bind)

    @pytest.mark.parametrize("inner", [value_after_yield, immediate])
    def test_awaits_python_coroutines_with_and_without_suspension(self, inner):
        assert run(t.await_one(inner(7))) == 7

    def test_awaits_futures_gather_tasks_and_its_own_kind(self):
        async def main():
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            loop.call_soon(fut.set_result, "f")
            results = await t.await_all(
                fut,
                asyncio.gather(value_after_yield(1), immediate(2)),
                asyncio.ensure_future(value_after_yield(3)),
                t.await_one(t.await_one(value_after_yield(4))),
            )
            return results

        assert run(main()) == ["f", [1, 2], 3, 4]

    def test_result_may_be_a_tuple_or_an_exception_object(self):
        # Values that a naive StopIteration would unpack or raise.
        assert run(t.await_one(immediate((1, 2)))) == (1, 2)
        err = ValueError("as a value")
        assert run(t.await_one(immediate(err))) is err
        assert run(t.await_one(immediate(None))) is None

    def test_driven_by_hand_like_a_native_coroutine(self):
        coro = t.await_one(immediate(5))
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == 5
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        inner = immediate(1)
        fresh = t.await_one(inner)
        with pytest.raises(TypeError, match="just-started"):
            fresh.send(1)
        fresh.close()
        inner.close()

    def test_not_awaitable_gives_type_error_at_the_await(self):
        with pytest.raises(TypeError, match="can't be awaited"):
            run(t.await_one(42))

    def test_python_error_keeps_type_instance_and_traceback(self):
        err = KeyError("missing")

        async def boom():
            raise err

        with pytest.raises(KeyError) as caught:
            run(t.await_one(boom()))
        assert caught.value is err
        assert caught.value.__traceback__ is not None

    def test_wrapping_keeps_the_cause(self):
        async def boom():
            raise ValueError("inner")

        with pytest.raises(RetrievalRuntimeError) as caught:
            run(t.wrap_errors(boom()))
        assert isinstance(caught.value.__cause__, ValueError)
        assert caught.value.__suppress_context__

    def test_stop_iteration_inside_becomes_runtime_error(self):
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            run(t.raise_stop())

    def test_cancellation_reaches_the_awaited_code_and_unwinds_the_frame(self):
        events = []

        async def sleeper():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                events.append("inner saw cancel")
                raise

        async def main():
            task = asyncio.ensure_future(t.guarded(sleeper(), events))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(main())
        assert events == ["inner saw cancel", "released"]

    def test_wait_for_timeout_cancels_the_inner_await(self):
        async def main():
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(t.await_one(asyncio.sleep(10)), 0.01)

        run(main())

    def test_lock_is_released_on_success_and_failure(self):
        async def boom():
            raise OSError("x")

        async def main():
            lock = asyncio.Lock()
            assert await t.locked(lock, value_after_yield(1)) == 1
            with pytest.raises(OSError):
                await t.locked(lock, boom())
            return lock.locked()

        assert run(main()) is False

    def test_close_and_garbage_collection_of_a_suspended_frame(self):
        sink = []
        coro = t.guarded(asyncio.sleep(0), sink)
        coro.send(None)  # suspended inside sleep(0)
        coro.close()
        assert sink == ["released"]
        with pytest.raises(RuntimeError):
            coro.send(None)

        sink2 = []
        coro = t.guarded(asyncio.sleep(0), sink2)
        coro.send(None)
        ref = weakref.ref(coro)
        del coro
        gc.collect()
        assert ref() is None
        assert sink2 == ["released"]

    def test_never_awaited_warns_like_a_native_coroutine(self):
        with pytest.warns(RuntimeWarning, match="was never awaited"):
            coro = t.await_one(immediate(1))
            del coro
            gc.collect()

    def test_throw_into_suspended_coroutine_resumes_frame_with_error(self):
        async def main():
            async def waits():
                await asyncio.sleep(10)

            coro = t.wrap_errors(waits())
            coro.send(None)
            with pytest.raises(RetrievalRuntimeError) as caught:
                coro.throw(ValueError("thrown"))
            assert str(caught.value.__cause__) == "thrown"

        run(main())

    def test_gather_of_many_keeps_order(self):
        async def main():
            return await asyncio.gather(*(t.await_one(value_after_yield(i)) for i in range(2000)))

        assert run(main()) == list(range(2000))

    def test_no_reference_leak_over_ten_thousand_awaits_and_failures(self):
        code = textwrap.dedent(
            """
            import asyncio, sys
            import vexo_testing as t
            token = object()
            async def inner():
                return token
            async def main():
                for _ in range(10_000):
                    assert await t.await_one(inner()) is token
                async def boom():
                    raise KeyError(token)
                for _ in range(10_000):
                    try:
                        await t.await_one(boom())
                    except KeyError:
                        pass
            before = sys.getrefcount(token)
            asyncio.run(main())
            print(sys.getrefcount(token) - before)
            """
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "0"


class TestFunctions:
    def test_signature_and_metadata(self):
        sig = inspect.signature(t.Probe.bind)
        assert str(sig) == "(self, a, b=2, *args, c, d=4, **kwargs)"
        assert str(inspect.signature(t.Probe().bind)) == "(a, b=2, *args, c, d=4, **kwargs)"
        assert t.Probe.bind.__name__ == "bind"
        assert t.Probe.bind.__qualname__ == "Probe.bind"
        assert t.Probe.bind.__module__ == "vexo_testing"
        assert t.Probe.__module__ == "vexo_testing"

    def test_docstring_is_the_summary_then_the_parameters_own_docs(self):
        assert t.documented.__doc__ == textwrap.dedent(
            """\
            Search for the query.

            A second paragraph of the summary.

            Args:
                query: The text to look for.
                top_k: How many results to keep, at least 1; the words of a long explanation wrap onto further
                    lines, each indented under the parameter's name. Defaults to 5.
                *items: Extra items, kept in order.
                mode: One of:
                    - "fast": skip the check;
                    - "safe": check first.
                **options: Passed on to the store.

            Returns:
                The texts found."""
        )
        # No line of it is wider than the docs are wrapped to.
        assert max(len(line) for line in t.documented.__doc__.splitlines()) <= 100
        assert t.documented_args_only.__doc__ == "Args:\n    x: A value."
        assert t.summary_only.__doc__ == "Only a summary."
        assert t.no_doc.__doc__ is None

    def test_help_and_the_stub_show_the_same_docstring(self):
        import pydoc

        import stubgen

        assert "    **options: Passed on to the store." in pydoc.render_doc(t.documented)
        stub = stubgen.ModuleStub(t, t.recorded_imports("vexo_testing")).render()
        assert "\n".join(stubgen.docstring(t.documented.__doc__, "    ")) in stub

    def test_binding_follows_python_rules(self):
        p = t.Probe()
        assert p.bind(1, c=3) == {"self": p, "a": 1, "b": 2, "args": (), "c": 3, "d": 4, "kwargs": {}}
        assert p.bind(1, 5, 6, 7, c=3, d=0, z=9)["args"] == (6, 7)
        assert p.bind(c=1, a=2, zz=3)["kwargs"] == {"zz": 3}
        assert t.Probe.bind(p, 1, c=2)["self"] is p

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((1,), {"c": 3}),
            ((1, 5, 6, 7), {"c": 3, "d": 0, "z": 9}),
            ((), {"c": 1, "a": 2, "zz": 3}),
            ((1,), {"c": 2, "args": 5, "kwargs": 6}),  # named like the variadic parameters
            ((1,), {"c": 2, "self": 3}),
            ((1, 2, 3), {"c": 1, "b": 5}),
            ((1,), {"a": 2, "c": 3}),
            ((), {"c": 1}),
            ((1,), {}),
            ((), {}),
        ],
    )
    def test_binding_is_a_python_defs(self, args, kwargs):
        class Probe:
            def bind(self, a, b=2, *args, c, d=4, **kwargs):
                return {"self": self, "a": a, "b": b, "args": args, "c": c, "d": d, "kwargs": kwargs}

        Probe.bind.__qualname__ = "Probe.bind"  # as the errors name it

        def outcome(obj):
            try:
                got = obj.bind(*args, **kwargs)
            except TypeError as error:
                return "TypeError", str(error)
            return "bound", {**got, "self": got["self"] is obj}

        assert outcome(t.Probe()) == outcome(Probe())

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((1, 2, 3), {}),
            ((1, 2, 3), {"zz": 1}),  # the keyword's error comes first
            ((1, 2, 3), {"query": 1}),
            ((1, 2, 3), {"return_str": True}),  # "(and 1 keyword-only argument)"
            ((1, 2, 3, 4), {"return_str": True}),
            ((1,), {"return_str": True, "zz": 1}),
            ((1, 2), {"return_str": True}),
        ],
    )
    def test_binding_without_star_args_is_a_python_defs(self, args, kwargs):
        from vexo_retrieval.query_transformer.query_transformer import BaseQueryTransformer

        ours = BaseQueryTransformer.transform

        def transform(self, query, *, return_str=False):
            pass

        transform.__qualname__ = ours.__qualname__  # as the errors name it

        def outcome(fn):
            try:
                result = fn(*args, **kwargs)
            except TypeError as error:
                return str(error)
            if inspect.isawaitable(result):
                result.close()
            return "bound"

        assert outcome(ours) == outcome(transform)

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda p: p.bind(c=1), "Probe.bind() missing 1 required positional argument: 'a'"),
            (lambda p: p.bind(1), "Probe.bind() missing 1 required keyword-only argument: 'c'"),
            (lambda p: p.bind(1, a=2, c=3), "Probe.bind() got multiple values for argument 'a'"),
            (lambda p: t.Probe.run(p, 1, 2), "Probe.run() takes 2 positional arguments but 3 were given"),
            (lambda p: p.run(value=1, other=2), "Probe.run() got an unexpected keyword argument 'other'"),
        ],
    )
    def test_bad_calls_name_the_parameter(self, call, message):
        with pytest.raises(TypeError) as caught:
            call(t.Probe())
        assert str(caught.value) == message

    def test_accepts_attributes_so_decorators_apply(self):
        import abc

        fn = t.Probe.bind
        abc.abstractmethod(fn)
        assert fn.__isabstractmethod__ is True
        del fn.__isabstractmethod__

    def test_weak_references_reach_functions_as_they_reach_a_defs(self):
        # WeakMethod (callback registries) and weakref.finalize need a weak
        # reference to the function itself.
        from vexo_retrieval.query_transformer import NoOpQueryTransformer

        transformer = NoOpQueryTransformer()
        method = weakref.WeakMethod(transformer.transform)
        assert method() == transformer.transform
        assert weakref.ref(NoOpQueryTransformer.transform)() is NoOpQueryTransformer.transform
        made = t.Probe.bind.__get__(None, t.Probe)
        assert weakref.ref(made)() is made
        del transformer
        gc.collect()
        assert method() is None

    def test_a_made_function_dies_with_its_last_reference_and_clears_its_weak_references(self):
        from vexo_retrieval.chunk_processor.mergers import concatenate

        fn = concatenate("-")
        ref = weakref.ref(fn)
        finalized = []
        weakref.finalize(fn, finalized.append, True)
        del fn
        gc.collect()
        assert ref() is None and finalized == [True]

    class _KeepsRef(str):
        pass

    @pytest.mark.parametrize(
        "attribute, make",
        [
            ("__doc__", lambda fn: [fn]),
            ("__doc__", lambda fn: (fn,)),  # a tuple clears nothing itself
            ("__name__", None),
            ("__qualname__", None),
        ],
    )
    def test_a_cycle_through_what_the_host_set_on_a_function_is_collected(self, attribute, make):
        from vexo_retrieval.chunk_processor.mergers import concatenate

        fn = concatenate("-")
        if make is None:
            value = self._KeepsRef("merge")
            value.fn = fn
        else:
            value = make(fn)
        setattr(fn, attribute, value)
        ref = weakref.ref(fn)
        del fn, value
        gc.collect()
        assert ref() is None

    def test_hooks_are_looked_up_on_the_instance(self):
        class Sub(t.Probe):
            async def _hook(self, value):
                return ("sub", await super()._hook(value))

        assert run(t.Probe().run(3)) == 6
        assert run(Sub().run(3)) == ("sub", 6)
        probe = t.Probe()
        probe._hook = immediate
        assert run(probe.run("x")) == "x"


class TestCodedErrors:
    @pytest.mark.parametrize("kind", ["not_implemented", "runtime", "type", "value"])
    def test_raised_from_cpp_as_the_library_class(self, kind):
        import vexo_retrieval.exceptions as ex

        cls = {
            "not_implemented": ex.RetrievalNotImplementedError,
            "runtime": ex.RetrievalRuntimeError,
            "type": ex.RetrievalTypeError,
            "value": ex.RetrievalValueError,
        }[kind]
        with pytest.raises(cls) as caught:
            t.raise_coded(kind, "Bad thing. Fix it and retry.")
        assert caught.value.message == "Bad thing. Fix it and retry."

    def test_value_error_is_also_builtin(self):
        with pytest.raises(ValueError):
            t.raise_coded("value", "x")
        assert issubclass(RetrievalValueError, ValueError)


class TestClassesOnPythonBases:
    def test_str_enum_built_from_cpp(self):
        assert t.Mode("fast") is t.Mode.FAST
        assert t.Mode.SLOW == "slow"
        assert [m.value for m in t.Mode] == ["fast", "slow"]
        assert (t.Mode.__module__, t.Mode.__qualname__) == ("vexo_testing", "Mode")


class TestAnnotations:
    """Declared annotations are source text until a tool resolves them."""

    def test_raw_text_resolved_by_get_type_hints(self):
        import typing

        from vexo_core.schema import Chunk
        from vexo_datastore.core.filters.schema import FilterClause, QueryFilter
        from vexo_retrieval.retriever import FulltextRetriever

        method = FulltextRetriever._retrieve_single
        assert method.__annotations__["query"] == "str | None"
        assert method.__annotations__["return"] == "list[Chunk]"
        hints = typing.get_type_hints(method)
        assert hints["query_filter"] == FilterClause | QueryFilter | None
        assert hints["kwargs"] is typing.Any
        assert hints["return"] == list[Chunk]
        assert method.__globals__ is sys.modules[method.__module__].__dict__

    def test_signature_shows_resolved_types(self):
        from vexo_core.schema import Chunk
        from vexo_retrieval.retriever import VectorRetriever

        sig = inspect.signature(VectorRetriever.retrieve)
        assert sig.parameters["top_k"].annotation == int | None
        assert sig.parameters["top_k"].default is None
        assert sig.return_annotation == list[Chunk] | list[list[Chunk]]

    def test_resolving_annotations_writes_nothing_into_the_modules_namespace(self, run_py_json):
        # Forced timing: after every collection a never-awaited coroutine is left in a
        # cycle, so the next one (about every allocation) finalises it and files its
        # warning's __warningregistry__ in the globals of the frame then running.
        out = run_py_json(
            """
            import gc, importlib, inspect, json, pkgutil, warnings
            import vexo_retrieval
            from vexo_datastore.data_store.in_memory import InMemoryDataStore
            from vexo_inference.em_invoker import HashingEMInvoker
            from vexo_retrieval.retriever.vector_retriever_v2 import VectorRetriever

            modules = []
            for info in pkgutil.walk_packages(vexo_retrieval.__path__, "vexo_retrieval."):
                try:
                    modules.append(importlib.import_module(info.name))
                except ImportError:
                    pass  # an optional package is absent
            retriever = VectorRetriever(InMemoryDataStore([], em_invoker=HashingEMInvoker()))

            def leave_one(phase, info):
                if phase == "stop":
                    cycle = [retriever.retrieve("q")]
                    cycle.append(cycle)

            def callables(namespace):
                for value in namespace.values():  # iterated live, as a host walking a module does
                    if callable(value):
                        yield value
                    if inspect.isclass(value):
                        yield from (v for v in list(vars(value).values()) if callable(v))

            errors, warned = [], []
            with warnings.catch_warnings():
                warnings.simplefilter("always")
                warnings.showwarning = lambda message, *rest: warned.append(str(message))
                gc.callbacks.append(leave_one)
                gc.set_threshold(1)
                try:
                    for module in modules:
                        try:
                            for fn in callables(vars(module)):
                                try:
                                    inspect.signature(fn)
                                except (TypeError, ValueError):
                                    pass  # no signature to give
                        except RuntimeError as error:
                            errors.append(f"{module.__name__}: {error}")
                finally:
                    gc.set_threshold(700)
                    gc.callbacks.remove(leave_one)
            print(json.dumps({
                "modules": len(modules),
                "warned": any("was never awaited" in w for w in warned),
                "errors": errors,
                "filed": [m.__name__ for m in modules if "__warningregistry__" in vars(m)],
            }))
            """
        )
        assert out["modules"] > 50 and out["warned"]
        assert out["errors"] == [] and out["filed"] == []

    def test_annotations_resolve_without_a_module_where_sys_modules_holds_another_object(self, monkeypatch):
        from vexo_retrieval.chunk_processor.mergers import concatenate

        fn = concatenate("-")
        fn.__module__ = "a_lazy_stand_in"
        monkeypatch.setitem(sys.modules, "a_lazy_stand_in", types.SimpleNamespace(str=bytes, Any=object))
        # As for a module sys.modules lacks: no globals, so only the built-ins resolve.
        assert fn.__globals__ == {}
        sig = inspect.signature(fn)
        assert (sig.parameters["values"].annotation, sig.return_annotation) == ("list[Any]", str)

    def test_annotations_are_writable_like_a_functions(self):
        from vexo_retrieval.retriever import HybridRetriever

        method = HybridRetriever._retrieve_single
        saved = dict(method.__annotations__)
        try:
            method.__annotations__ = {"query": "bytes"}
            assert method.__annotations__ == {"query": "bytes"}
        finally:
            method.__annotations__ = saved
        assert method.__annotations__["query"] == "str"

    def test_annotations_take_what_a_defs_take(self):
        from vexo_retrieval.chunk_processor.mergers import concatenate

        def outcomes(fn):
            out = []
            for step in ("del", "del", "none", "int", "subclass"):
                try:
                    if step == "del":
                        del fn.__annotations__
                    elif step == "none":
                        fn.__annotations__ = None
                    elif step == "int":
                        fn.__annotations__ = 5
                    else:
                        fn.__annotations__ = type("Notes", (dict,), {})(x="int")
                    out.append((step, type(fn.__annotations__).__name__, dict(fn.__annotations__)))
                except TypeError as error:
                    out.append((step, "TypeError", str(error)))
            return out

        def python_def(delimiter: str = "-"):
            pass

        assert outcomes(concatenate("-")) == outcomes(python_def)

    def test_overload_declarations_are_listed_by_typing(self):
        import typing

        shapes = typing.get_overloads(t.Probe.run)
        assert [str(inspect.signature(f)) for f in shapes] == [
            "(self, value: str) -> int",
            "(self, value: list[str], *, flag: bool = False) -> list[int]",
        ]
        assert all(f.__qualname__ == "Probe.run" and f.__module__ == t.__name__ for f in shapes)
        with pytest.raises(NotImplementedError, match="overloaded function"):
            shapes[0](t.Probe(), "x")
        assert run(t.Probe().run(4)) == 8  # the implementation is unaffected

class TestHostOperations:
    """The toolkit's host operations behave as the Python they stand for, errors included."""

    def test_get_reads_dicts_directly_and_other_mappings_through_their_get(self):
        import collections

        assert t.get({"a": 1}, "a", 0) == 1
        assert t.get({"a": 1}, "b", 0) == 0
        chained = collections.ChainMap({}, {"b": 2})
        assert t.get(chained, "b", None) == 2

        class Loud(dict):
            def get(self, key, fallback=None):
                return ("own", key)

        assert t.get(Loud(), "k", None) == ("own", "k")
        with pytest.raises(TypeError, match="unhashable"):
            t.get({}, [], None)

    def test_blank_text_is_told_as_strip_tells_it(self):
        # Every code point str.strip() trims, in each width a str is stored in, beside ones it keeps.
        spaces = [chr(c) for c in range(0x110000) if chr(c).isspace()]
        assert (" ".join(spaces)).strip() == ""
        for text in ["", " ", "\t\n\x1c\x85", "\u3000\u2029", " x ", "\u3000\U0001f600", "\x00", "\u200b", *spaces]:
            assert t.strips_to_nothing(text) is (not text.strip()), repr(text)
            assert t.has_non_space(text) is bool(text.strip()), repr(text)

        class Own(str):
            def strip(self):
                return "kept"

        # A subclass is asked; anything else with a strip() too, and its answer's truth counts.
        assert t.strips_to_nothing(Own("   ")) is False
        assert t.has_non_space(Own("   ")) is False  # read in place
        assert t.strips_to_nothing(b" \t ") is True and t.strips_to_nothing(b" x") is False
        with pytest.raises(AttributeError, match="strip"):
            t.strips_to_nothing(3)

    def test_pop_takes_the_key_out_or_gives_none(self):
        d = {"a": 1, "b": 2}
        assert t.pop(d, "a") == 1 and d == {"b": 2}
        assert t.pop(d, "zz") is None and d == {"b": 2}
        with pytest.raises(TypeError, match="unhashable"):
            t.pop(d, {})

    @pytest.mark.parametrize(
        ("start", "stop"), [(None, 2), (1, None), (None, -1), (None, 0), (None, 99), (-2, None), (None, None)]
    )
    def test_slice_is_the_hosts(self, start, stop):
        for seq in ([1, 2, 3], (1, 2, 3), "abc"):
            assert t.slice(seq, start, stop) == seq[start:stop]

    def test_slice_with_a_bad_index_is_the_hosts_type_error(self):
        with pytest.raises(TypeError, match="slice indices"):
            t.slice([1, 2], None, 1.5)

    def test_format_and_getattr_with_fallback(self):
        assert t.format(4.0, ".6f") == "4.000000"
        with pytest.raises(ValueError):
            t.format(4.0, "q")

        class Odd:
            @property
            def broken(self):
                raise KeyError("inside")

        for getattr_or in (t.getattr_or, t.getattr_named):
            assert getattr_or(Odd(), "missing", "fallback") == "fallback"
            assert getattr_or(Odd(), "__class__", None) is Odd
            with pytest.raises(KeyError):
                getattr_or(Odd(), "broken", None)
        with pytest.raises(TypeError):
            t.getattr_named(Odd(), 5, None)

    @pytest.mark.parametrize(
        ("value", "n", "error"),
        [
            ((1, 2), 2, None),
            (iter("ab"), 2, None),
            ((1,), 2, "not enough values to unpack (expected 2, got 1)"),
            ((1, 2, 3), 2, "too many values to unpack (expected 2)"),
            (5, 2, "cannot unpack non-iterable int object"),
        ],
    )
    def test_unpack_gives_the_interpreters_errors(self, value, n, error):
        if error is None:
            assert t.unpack(value, n) == list(value if not hasattr(value, "__next__") else "ab")
            return
        with pytest.raises((TypeError, ValueError)) as caught:
            t.unpack(value, n)
        assert str(caught.value) == error

    @pytest.mark.parametrize(
        "make",
        [list, tuple, iter, lambda xs: (x for x in xs), type("L", (list,), {})],
        ids=["list", "tuple", "iterator", "generator", "list-subclass"],
    )
    def test_any_of_stops_at_the_first_item_that_holds_as_any_does(self, make):
        for items in ([], [1, 3], [1, 2, 3, 4], [2]):
            asked, asked_too = [], []
            mine = t.any_of(make(items), lambda x: asked.append(x) or x % 2 == 0)
            theirs = any(asked_too.append(x) or x % 2 == 0 for x in make(items))
            assert (mine, asked) == (theirs, asked_too)
        rest = iter([1, 2, 3])
        assert t.any_of(rest, lambda x: x == 2) and list(rest) == [3]

        def fails(x):
            raise KeyError(x)

        with pytest.raises(KeyError):
            t.any_of(make([1]), fails)

    def test_unequal_to_itself_asks_the_value_past_the_identity_shortcut(self):
        class Never:
            def __ne__(self, other):
                return True

        class Fails:
            def __ne__(self, other):
                raise KeyError("ne")

        for value in (float("nan"), np.float32("nan"), decimal.Decimal("nan"), Never()):
            assert t.unequal_to_itself(value) is True
        for value in (0.0, float("inf"), 1, np.float64(2.5), "nan", None):
            assert t.unequal_to_itself(value) is False
        with pytest.raises(KeyError):
            t.unequal_to_itself(Fails())

    def test_is_iterator_tells_what_one_pass_spends(self):
        spent = (iter([1]), (x for x in []), map(str, []), filter(None, []), reversed([1]), iter(range(2)))
        kept = ([1], (1,), range(2), {1: 2}, "ab", {1}, {}.keys())
        assert [t.is_iterator(x) for x in spent] == [True] * len(spent)
        assert [t.is_iterator(x) for x in kept] == [False] * len(kept)

    def test_for_each_item_walks_the_mappings_own_items_as_a_for_loop_does(self):
        class Renamed(dict):
            def items(self):
                return [(k.upper(), v) for k, v in super().items()]

        class Pairs:  # any object with items()
            def __init__(self, entries):
                self.entries = entries

            def items(self):
                return iter(self.entries)

        def both(mapping, fn=None):
            outcomes = []
            for walk in (t.for_each_item, lambda m, f: [f(k, v) for k, v in m.items()]):
                seen = []
                try:
                    walk(mapping, fn or (lambda k, v: seen.append((k, v))))
                    outcomes.append(("ok", seen))
                except Exception as e:
                    outcomes.append((type(e), str(e), seen))
            assert outcomes[0] == outcomes[1]
            return outcomes[0]

        assert both({"a": 1, "b": [2]}) == ("ok", [("a", 1), ("b", [2])])
        assert both(Renamed(a=1)) == ("ok", [("A", 1)])
        assert both(Pairs([("a", 1), ("b", 2, 3)]))[:2] == (ValueError, "too many values to unpack (expected 2)")
        assert both(Pairs([5]))[:2] == (TypeError, "cannot unpack non-iterable int object")
        assert both(object())[0] is AttributeError

        grows = {"a": 1}
        assert both(grows, lambda k, v: grows.setdefault(k + "x", v))[:2] == (
            RuntimeError, "dictionary changed size during iteration")

        def fails(k, v):
            raise KeyError(k)

        assert both({"a": 1}, fails)[0] is KeyError

    def test_index_and_small_int(self):
        assert t.index(True) == (1, 1)
        assert t.index(2**70) == (2**70, None)
        assert t.index(-(2**63)) == (-(2**63), -(2**63))
        with pytest.raises(TypeError):
            t.index(1.5)

    def test_find_within_bounds(self):
        text = "ab\u00e9cab\U0001f600ab"
        for sub, start, end in [("ab", 0, 11), ("ab", 1, 11), ("ab", 5, 7), ("\U0001f600", 0, 11), ("zz", 0, 11), ("ab", 9, 99)]:
            assert t.find(text, sub, start, end) == text.find(sub, start, end)
        with pytest.raises(TypeError):
            t.find(text, 5, 0, 1)

    def test_kwargs_of_is_what_double_star_hands_on(self):
        import collections

        def callee(**kwargs):
            return kwargs

        given = {"a": 1}
        assert t.kwargs_of(callee, given) == {"a": 1} and given == {"a": 1}
        assert t.kwargs_of(callee, collections.OrderedDict(b=2)) == {"b": 2}
        assert t.kwargs_of(callee, types.MappingProxyType({"c": 3})) == {"c": 3}

        class Keys:
            def keys(self):
                return ["k"]

            def __getitem__(self, key):
                return key * 2

        assert t.kwargs_of(callee, Keys()) == {"k": "kk"}
        for value, name in ((5, "int"), ("ab", "str"), (["a"], "list"), (None, "NoneType")):
            with pytest.raises(TypeError) as caught:
                t.kwargs_of(callee, value)
            assert str(caught.value) == f"argument after ** must be a mapping, not {name}"
        with pytest.raises(TypeError, match="keywords must be strings"):
            t.kwargs_of(callee, {1: "a"})

        class OwnKeys(dict):
            def keys(self):
                raise KeyError("keys")

        class OwnIter(dict):
            def __iter__(self):
                return iter(["a"])

            def keys(self):
                return ["a"]

        # Dict subclasses go as the interpreter takes them.
        assert t.kwargs_of(callee, OwnKeys(a=1)) == callee(**OwnKeys(a=1))
        assert t.kwargs_of(callee, OwnIter(a=1, b=2)) == callee(**OwnIter(a=1, b=2))

    def test_keyword_names_reach_the_callee_in_their_order_on_every_call(self):
        def callee(*args, **kwargs):
            return args, list(kwargs.items())

        expected = {
            0: ((), [("a", 1), ("b", 2)]),
            1: ((), [("b", 1), ("a", 2)]),
            2: ((), [("a", 1)]),
            3: ((1,), [("a", 2), ("b", 3)]),
        }
        for _ in range(3):
            for which, seen in expected.items():
                assert t.keywords(callee, which) == seen
        assert t.keywords(callee, 4, extra={"c": 2}) == ((), [("a", 1), ("c", 2)])
        with pytest.raises(TypeError, match="multiple values for keyword argument 'a'"):
            t.keywords(callee, 4, extra={"a": 2})

    def test_extra_keywords_are_held_while_the_callee_runs_host_code(self):
        # A key's __hash__ that empties the caller's dict runs while the callee
        # takes the keywords (here a pydantic model's validator):
        # the values it handed on must stay alive and unchanged.
        freed = []

        class Value:
            def __init__(self, name):
                self.name = name

            def __del__(self):
                freed.append(self.name)

        given = {}
        armed = []

        class Key(str):
            def __hash__(self):
                if armed:
                    given.clear()
                return str.__hash__(self)

            __eq__ = str.__eq__

        class Model(pydantic.BaseModel):
            model_config = pydantic.ConfigDict(arbitrary_types_allowed=True)
            a: object
            k: object
            z: object

        given.update({"a": Value("a"), Key("k"): Value("k"), "z": [Value("z")]})
        armed.append(True)
        got = t.kwargs_of(Model, given)
        assert freed == []
        assert (got.a.name, got.k.name, got.z[0].name) == ("a", "k", "z")

    @pytest.mark.parametrize(
        "qualname, module, str_fails, getattr_fails",
        [
            (12345, None, False, False),  # not a str: its str() names it
            ("call", 7, False, False),
            ("call", "builtins", False, False),
            ("call", "pkg", False, False),
            (None, None, True, False),  # no name: the callee's str(), which fails
            (None, None, False, True),  # reading the name fails otherwise than AttributeError
        ],
        ids=["int-qualname", "int-module", "builtins", "module", "str-fails", "getattr-fails"],
    )
    def test_a_repeated_keyword_names_the_callee_as_the_interpreter_does(
        self, qualname, module, str_fails, getattr_fails
    ):
        class Callee:
            def __call__(self, **kwargs):
                return kwargs

            def __str__(self):
                if str_fails:
                    raise KeyError("no str")
                return "callee"

            def __getattr__(self, name):
                if getattr_fails and name == "__qualname__":
                    raise KeyError("no name")
                raise AttributeError(name)

        callee = Callee()
        if qualname is not None:
            callee.__qualname__ = qualname
        callee.__module__ = module

        def outcome(call):
            try:
                return "returned", call()
            except Exception as e:
                return type(e).__name__, str(e)

        expected = outcome(lambda: callee(a=1, **{"a": 2}))
        assert expected[0] in ("TypeError", "KeyError")
        assert outcome(lambda: t.keywords(callee, 5, extra={"a": 2})) == expected

    @pytest.mark.parametrize(
        "extra, expected",
        [
            ({"c": 2}, [("a", 1), ("c", 2)]),
            (types.MappingProxyType({"c": 2}), [("a", 1), ("c", 2)]),
            ("abcdefgh", "argument after ** must be a mapping, not str"),
            (12345, "argument after ** must be a mapping, not int"),
            (None, "argument after ** must be a mapping, not NoneType"),
        ],
    )
    def test_extra_keywords_of_any_value_go_as_double_star_takes_them(self, extra, expected):
        def callee(*args, **kwargs):
            return list(kwargs.items())

        if isinstance(expected, str):
            with pytest.raises(TypeError) as caught:
                t.keywords(callee, 5, extra=extra)
            assert str(caught.value) == expected
        else:
            assert t.keywords(callee, 5, extra=extra) == expected

    def test_isinstance_is_the_hosts(self):
        class Meta(type):
            def __instancecheck__(cls, obj):
                if obj == "boom":
                    raise ValueError("check")
                return obj == "yes"

        class Anything(metaclass=Meta):
            pass

        assert t.isinstance("yes", Anything) and not t.isinstance("no", Anything)
        assert t.isinstance(True, (str, int)) and not t.isinstance(1.5, (str, int))
        with pytest.raises(ValueError):
            t.isinstance("boom", Anything)
        with pytest.raises(TypeError):
            t.isinstance(1, 5)

    @pytest.mark.parametrize("text", ["", "plain", "héllo", "ab\u20ac", "\U0001f600x", "lone \ud800 surrogate"])
    def test_code_points_round_trip_in_every_width(self, text):
        assert t.code_points(text) == (len(text), text)

    def test_code_points_refuse_what_is_not_a_str(self):
        class S(str):
            pass

        assert t.code_points(S("sub")) == (3, "sub")
        with pytest.raises(TypeError):
            t.code_points(b"bytes")

    def test_replace_to_list_and_true_divide_are_the_hosts(self):
        assert t.replace("a-b-a", "a", "[$1]") == "[$1]-b-[$1]"
        assert t.replace("abc", "", "|") == "|a|b|c|"
        assert t.replace(b"xyx", b"x", b"z") == b"zyz"
        with pytest.raises(TypeError, match="must be str, not int"):
            t.replace("abc", 1, "x")
        with pytest.raises(TypeError):
            t.replace(b"abc", "a", "x")
        assert t.to_list({"k": 1, "j": 2}) == ["k", "j"]
        assert t.to_list(iter((1, 2))) == [1, 2]
        with pytest.raises(TypeError):
            t.to_list(5)
        assert t.true_divide(7, 2) == 3.5
        with pytest.raises(ZeroDivisionError):
            t.true_divide(1, 0)

    @pytest.mark.parametrize(
        "text, secret, expected",
        [
            ("key=K1 and K1", "K1", "key=*** and ***"),
            ("no secret here", "K1", "no secret here"),
            ("a  b", "  ", "a  b"),  # a blank secret masks nothing
            ("a  b", "", "a  b"),
            ("None", None, "None"),  # only a str is a secret
        ],
    )
    def test_masked_hides_a_secret_and_nothing_else(self, text, secret, expected):
        assert t.masked(text, secret, "***") == expected

    def test_utf8_copies_text_and_refuses_text_without_utf8(self):
        assert t.utf8("caf\u00e9 \x00 \U0001f600") == "caf\u00e9 \x00 \U0001f600"
        with pytest.raises(UnicodeEncodeError):
            t.utf8("a\ud800b")

    def test_call2_and_raising_a_built_error(self):
        assert t.call2(divmod, 7, 2) == (3, 1)
        with pytest.raises(ZeroDivisionError):
            t.call2(divmod, 1, 0)
        cause = KeyError("k")
        with pytest.raises(RetrievalRuntimeError) as caught:
            t.raise_built(RetrievalRuntimeError, "built", cause)
        assert caught.value.__cause__ is cause and caught.value.__context__ is cause
        assert str(caught.value) == "built"

    @pytest.mark.parametrize(
        "cls, cause, expected",
        [
            (lambda message: 5, KeyError("k"), "exceptions must derive from BaseException"),
            (lambda message: None, KeyError("k"), "exceptions must derive from BaseException"),
            (str, KeyError("k"), "exceptions must derive from BaseException"),
            (ValueError, "not an exception", "exception causes must derive from BaseException"),
            (ValueError, 5, "exception causes must derive from BaseException"),
        ],
    )
    def test_raising_what_is_not_an_exception_is_the_hosts_type_error(self, cls, cause, expected):
        # As `raise X(message) from cause` refuses them; never set as the error.
        with pytest.raises(TypeError) as caught:
            t.raise_built(cls, "built", cause)
        assert str(caught.value) == expected

    def test_is_own_tells_a_replaced_method(self):
        probe = t.Probe()
        assert t.is_own_hook(probe) is True

        class Sub(t.Probe):
            pass

        class Replaced(t.Probe):
            async def _hook(self, value):
                return value

        assert t.is_own_hook(Sub()) is True
        assert t.is_own_hook(Replaced()) is False
        # Our method, but bound to another instance: calling it would act on that one.
        other = t.Probe()
        probe._hook = other._hook
        assert t.is_own_hook(probe) is False
        assert t.is_own_hook(other) is True
        probe._hook = lambda value: value
        assert t.is_own_hook(probe) is False

    def test_hook_is_read_once_and_only_when_used(self):
        class Counting(t.Probe):
            reads = 0

            @property
            def _hook(self):
                type(self).reads += 1
                return t.Probe._hook.__get__(self)

        probe = Counting()
        assert t.hook(probe, use=False) is None and Counting.reads == 0
        own, bound, own_again, bound_again = t.hook(probe)
        assert Counting.reads == 1
        assert own is own_again is True and bound == bound_again and bound.__self__ is probe

    @pytest.mark.parametrize(
        "make, own",
        [
            pytest.param(lambda: hooked(__getattribute__=lambda self, name: object.__getattribute__(self, name)), True,
                         id="__getattribute__ that reads as object does"),
            pytest.param(lambda: hooked(__getattribute__=lambda self, name: (lambda value: value) if name == "_hook"
                                        else object.__getattribute__(self, name)), False,
                         id="__getattribute__ that gives another callable"),
            pytest.param(lambda: hooked(__getattr__=lambda self, name: None), True, id="__getattr__ for what is missing"),
            pytest.param(lambda: hooked(_hook=property(lambda self: (lambda value: value))), False,
                         id="property giving another callable"),
            pytest.param(lambda: hooked(_hook=None), False, id="None in the subclass"),
            pytest.param(lambda: with_attr(t.Probe(), "_hook", None), False, id="None on the instance"),
            pytest.param(lambda: with_attr(t.Probe(), "other", 1), True, id="another attribute on the instance"),
        ],
    )
    def test_is_own_follows_the_attribute_rules(self, make, own):
        assert t.is_own_hook(make()) is own

    def test_is_own_sees_a_class_changed_after_the_first_question(self):
        class Sub(t.Probe):
            pass

        probe = Sub()
        assert t.is_own_hook(probe) is True
        Sub._hook = lambda self, value: value
        assert t.is_own_hook(probe) is False
        del Sub._hook
        assert t.is_own_hook(probe) is True
        probe.__dict__["_hook"] = t.Probe().run
        assert t.is_own_hook(probe) is False
        del probe.__dict__["_hook"]
        assert t.is_own_hook(probe) is True

    @pytest.mark.parametrize(
        "make, own",
        [
            pytest.param(t.Probe, True, id="as defined"),
            pytest.param(lambda: hooked(), True, id="inherited"),
            pytest.param(lambda: hooked(_static_hook=staticmethod(t.Probe._static_hook)), True,
                         id="the same function in another static method"),
            pytest.param(lambda: hooked(_static_hook=staticmethod(lambda value: value)), False,
                         id="another static method"),
            pytest.param(lambda: hooked(_static_hook=lambda self, value: value), False, id="a plain method"),
            pytest.param(lambda: with_attr(t.Probe(), "_static_hook", t.Probe._static_hook), True,
                         id="the same function on the instance"),
            pytest.param(lambda: with_attr(t.Probe(), "_static_hook", lambda value: value), False,
                         id="another callable on the instance"),
        ],
    )
    def test_is_own_tells_a_replaced_static_method(self, make, own):
        assert t.is_own_static_hook(make()) is own

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda: Holder(1), id="in the instance's dict"),
            pytest.param(lambda: holder_of(Holder, value=property(lambda self: "property")), id="property first"),
            pytest.param(lambda: holder_of(Holder, value=lambda self: "method"), id="instance before a method"),
            pytest.param(lambda: holder_of(Holder, __getattribute__=lambda self, name: f"own {name}"),
                         id="own __getattribute__"),
            pytest.param(lambda: holder_of(Holder, __getattr__=lambda self, name: "missing"), id="__getattr__"),
            pytest.param(lambda: without_value(holder_of(Holder, __getattr__=lambda self, name: "missing")),
                         id="__getattr__ for an absent one"),
            pytest.param(lambda: Slotted(), id="no dict: a slot"),
            pytest.param(lambda: types.SimpleNamespace(value=5), id="another kind of object"),
            pytest.param(lambda: FieldExtractionRuleLike(value=7), id="a model's field"),
        ],
    )
    def test_instance_attr_reads_as_getattr_reads(self, make):
        for _ in range(2):  # the first read learns the class, the second relies on it
            obj = make()
            assert t.instance_attr(obj) == obj.value
            assert t.instance_attr_or(obj, "fallback") == getattr(obj, "value", "fallback")

    def test_instance_attr_sees_what_changes_after_a_read(self):
        class Base:
            pass

        class Sub(Base):
            pass

        obj = Sub()
        obj.value = "own"
        assert t.instance_attr(obj) == "own"
        Base.value = property(lambda self: "base property")  # a base changes: the class's version too
        assert t.instance_attr(obj) == "base property"
        del Base.value
        assert t.instance_attr(obj) == "own"
        Sub.__getattribute__ = lambda self, name: "own __getattribute__"
        assert t.instance_attr(obj) == "own __getattribute__"
        del Sub.__getattribute__
        del obj.value
        with pytest.raises(AttributeError):
            t.instance_attr(obj)
        assert t.instance_attr_or(obj, None) is None
        other = Holder("other")  # another class in between
        assert t.instance_attr(other) == "other"
        obj.value = "again"
        assert t.instance_attr(obj) == "again"

    @pytest.mark.parametrize(
        "turn",
        [
            pytest.param(lambda d: setattr(type(d), "__set__", lambda self, obj, value: None),
                         id="its class gains __set__"),
            pytest.param(lambda d: setattr(d, "__class__", DataDescriptor), id="it is given a data descriptor's class"),
        ],
    )
    def test_instance_attr_sees_a_class_attribute_become_a_data_descriptor(self, turn):
        # The class keeps its version: only what it holds under the name changes.
        descriptor_class = type("Descriptor", (), {"__get__": lambda self, obj, owner=None: "descriptor"})
        descriptor = descriptor_class()
        obj = holder_of(Holder, value=descriptor)
        assert t.instance_attr(obj) == obj.value == 1
        turn(descriptor)
        assert t.instance_attr(obj) == obj.value == "descriptor"

    def test_substring_and_buffers(self):
        assert t.substring("héllo wörld", 1, 4) == "éllo"
        assert t.substring("\U0001f600ab", 1, 1) == "a"
        assert t.buffer_size(b"abcd") == 4
        assert t.buffer_size(bytearray(3)) == 3
        with pytest.raises(TypeError):
            t.buffer_size("text")


class Holder:
    def __init__(self, value):
        self.value = value


def holder_of(base, **namespace):
    """An instance of a subclass of `base` with the given class attributes, holding value 1 in its dict."""
    obj = object.__new__(type("Sub", (base,), namespace))
    object.__getattribute__(obj, "__dict__")["value"] = 1
    return obj


def without_value(obj):
    del object.__getattribute__(obj, "__dict__")["value"]
    return obj


class DataDescriptor:
    def __get__(self, obj, owner=None):
        return "descriptor"

    def __set__(self, obj, value):
        pass


class Slotted:
    __slots__ = ("value",)

    def __init__(self):
        self.value = "slot"


class FieldExtractionRuleLike(pydantic.BaseModel):
    value: int


def hooked(**namespace):
    """An instance of a subclass of Probe with the given class attributes."""
    return type("Hooked", (t.Probe,), namespace)()


def with_attr(obj, name, value):
    setattr(obj, name, value)
    return obj


class TestIterators:
    """Lazy iterators of ours keep a generator's rules."""

    def test_lazy_and_exhausted_for_good(self):
        seen = []
        it = t.count(3, seen.append)
        assert seen == [] and iter(it) is it
        assert list(it) == [0, 1, 2] and seen == [0, 1, 2]
        assert list(it) == [] and next(it, "end") == "end"

    def test_an_error_ends_the_iteration(self):
        def hook(i):
            if i == 1:
                raise KeyError("step")

        it = t.count(5, hook)
        assert next(it) == 0
        with pytest.raises(KeyError):
            next(it)
        assert list(it) == []

    def test_a_step_raising_stop_iteration_is_an_error_not_the_end(self):
        # As a generator does: a stray StopIteration must not end it silently.
        def hook(i):
            if i == 1:
                raise StopIteration("stray")

        it = t.count(5, hook)
        assert next(it) == 0
        with pytest.raises(RuntimeError, match="generator raised StopIteration") as caught:
            next(it)
        assert isinstance(caught.value.__cause__, StopIteration)
        assert list(it) == []

    def test_next_from_inside_a_step_is_refused_as_a_generator_refuses_it(self):
        refusals = []

        def hook(i):
            try:
                next(it)
            except ValueError as e:
                refusals.append(str(e))

        it = t.count(2, hook)
        assert list(it) == [0, 1]
        assert refusals == ["generator already executing"] * 2

    def test_close_ends_it_as_a_generator_close_does(self):
        # Before the first step, part-way, at the end and twice: each leaves it
        # exhausted and releases its state; from inside a step it is refused.
        for steps in (0, 1, 3, 5):
            it = t.count(3, None)
            taken = [next(it, "end") for _ in range(steps)]
            assert it.close() is None and it.close() is None
            assert list(it) == [] and taken == [0, 1, 2, "end", "end"][:steps]

        refusals = []

        def hook(i):
            try:
                it.close()
            except ValueError as e:
                refusals.append(str(e))

        it = t.count(2, hook)
        assert list(it) == [0, 1] and refusals == ["generator already executing"] * 2

    def test_close_drops_the_state_at_once(self):
        class Hook:
            def __call__(self, i):
                pass

        hook = Hook()
        ref = weakref.ref(hook)
        it = t.count(3, hook)
        del hook
        next(it)
        assert ref() is not None
        it.close()
        assert ref() is None

    def test_collected_with_a_cycle_through_its_state(self):
        class Holder:
            pass

        holder = Holder()
        holder.it = t.count(2, lambda i, h=holder: None)
        ref = weakref.ref(holder)
        del holder
        gc.collect()
        assert ref() is None

    def test_next_wrapper(self):
        it = iter([1])
        assert t.next_or_nothing(it) == (1,)
        assert t.next_or_nothing(it) == ()
        with pytest.raises(TypeError, match="'list' object is not an iterator"):
            t.next_or_nothing([1])

        def failing():
            yield 1
            raise KeyError("x")

        g = failing()
        t.next_or_nothing(g)
        with pytest.raises(KeyError):
            t.next_or_nothing(g)


def test_type_variables_name_their_module_and_pickle_by_reference():
    assert (t.Item.__name__, t.Item.__bound__, t.Number.__bound__) == ("Item", None, float)
    assert t.Item.__module__ == t.Number.__module__ == "vexo_testing"
    assert all(pickle.loads(pickle.dumps(v)) is v for v in (t.Item, t.Number))
    assert pickle.loads(pickle.dumps(list[t.Item])) == list[t.Item]


class TestHeld:
    """C++ values kept by host objects copy and pickle as their recipe makes them again."""

    def test_a_holder_gives_its_value_only_as_its_own_kind(self):
        holder = t.hold(7)
        assert t.held_value(holder) == 7
        assert t.held_value(t.hold_text("seven")) is None  # a holder of another C++ type
        assert t.held_value(object()) is None and t.held_value(None) is None
        with pytest.raises(TypeError, match="cannot create"):
            type(holder)()

    @pytest.mark.parametrize(
        "make_again",
        [copy.copy, copy.deepcopy] + [lambda h, p=p: pickle.loads(pickle.dumps(h, protocol=p)) for p in (2, 5)],
        ids=["copy", "deepcopy", "pickle-2", "pickle-5"],
    )
    def test_copies_are_made_by_the_recipe(self, make_again):
        holder = t.hold(7)
        again = make_again(holder)
        assert again is not holder and t.held_value(again) == 7

    def test_the_recipe_is_called_as_given(self):
        made = []

        def rebuild(*args):
            made.append(args)
            return t.hold(len(made))

        assert t.held_value(copy.deepcopy(t.hold(1, rebuild, ("a", [1])))) == 1 and made == [("a", [1])]
        with pytest.raises(TypeError, match="must be a tuple"):
            t.hold(1, rebuild, ["a"])

    def test_the_value_goes_with_the_holder_and_the_collector_sees_the_recipe(self):
        class Owner:
            pass

        before = t.destroyed()
        owner = Owner()
        owner.held = t.hold(3, lambda o: o, (owner,))  # a cycle through the recipe
        ref = weakref.ref(owner)
        del owner
        gc.collect()
        assert ref() is None and t.destroyed() == before + 1
        t.hold(4)
        assert t.destroyed() == before + 2


class Failing:
    """A call that raises the given error, and a record of the fallbacks given."""

    def __init__(self, error):
        self.error, self.seen = error, []

    def __call__(self):
        raise self.error

    async def awaited(self):
        await asyncio.sleep(0)
        raise self.error

    def fallback(self, error):
        self.seen.append(error)
        return "fallback"


class TestCatching:
    def test_attempt_gives_the_outcome_of_plain_code(self):
        assert t.attempt_call(lambda: 5) == ("ok", 5)
        err = KeyError("k")
        assert t.attempt_call(Failing(err)) == ("error", err)
        exit_ = SystemExit(3)
        assert t.attempt_call(Failing(exit_)) == ("error", exit_)

    @pytest.mark.parametrize(
        ("error", "recovered"),
        [
            (ValueError("v"), True),
            (KeyError("k"), True),
            (RetrievalValueError("coded"), True),
            (asyncio.CancelledError(), False),
            (KeyboardInterrupt(), False),
            (SystemExit(2), False),
            (GeneratorExit(), False),
        ],
        ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else str(v),
    )
    def test_recover_swallows_only_the_exception_family(self, error, recovered):
        for awaited in (False, True):
            failing = Failing(error)
            if recovered:
                got = run(t.recover_await(failing.awaited(), failing.fallback)) if awaited else t.recover(failing, failing.fallback)
                assert got == "fallback" and failing.seen == [error]
            else:
                with pytest.raises(type(error)) as caught:
                    run(t.recover_await(failing.awaited(), failing.fallback)) if awaited else t.recover(failing, failing.fallback)
                assert caught.value is error and failing.seen == []

    def test_recover_gives_the_result_untouched(self):
        assert t.recover(lambda: [1], pytest.fail) == [1]
        assert run(t.recover_await(immediate(None), pytest.fail)) is None

    def test_an_error_of_the_fallback_has_the_failure_as_context(self):
        failure = ValueError("first")

        def replaced(error):
            raise RuntimeError("second")

        def raised_again(error):
            raise error

        def raised_from(error):
            raise RetrievalRuntimeError("wrapped") from error

        with pytest.raises(RuntimeError) as caught:
            t.recover(Failing(failure), replaced)
        assert caught.value.__context__ is failure and caught.value.__cause__ is None
        with pytest.raises(ValueError) as caught:
            t.recover(Failing(failure), raised_again)
        assert caught.value is failure and caught.value.__context__ is None
        with pytest.raises(RetrievalRuntimeError) as caught:
            t.recover(Failing(failure), raised_from)
        assert caught.value.__cause__ is failure and caught.value.__context__ is failure

    def test_cancelling_a_recovered_await_reaches_the_caller(self):
        seen = []

        async def main():
            task = asyncio.ensure_future(t.recover_await(asyncio.sleep(10), seen.append))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        run(main())
        assert seen == []


class Recorder:
    """A logger-like object: each level method records its call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name not in ("debug", "info", "warning", "error"):
            raise AttributeError(name)
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


class TestLogging:
    @pytest.mark.parametrize("level", ["debug", "info", "warning", "error"])
    def test_each_level_calls_its_own_method(self, level):
        logger = Recorder()
        t.log(logger, level, "text")
        t.log(logger, level, "%s of %s", args=["one", 2], extra={"k": 1})
        assert logger.calls == [(level, ("text",), {}), (level, ("%s of %s", "one", 2), {"extra": {"k": 1}})]

    def test_a_real_logger_formats_and_records_the_fields(self, caplog):
        import logging

        logger = logging.getLogger("vexo_testing.probe")
        with caplog.at_level(logging.DEBUG, logger="vexo_testing.probe"):
            t.log(logger, "warning", "%s: %s", args=["KeyError", KeyError("k")], extra={"chunk_id": "c1"})
            t.log(logger, "debug", "plain")
        first, second = caplog.records
        assert (first.levelname, first.getMessage(), first.chunk_id) == ("WARNING", "KeyError: 'k'", "c1")
        assert (second.levelname, second.getMessage()) == ("DEBUG", "plain")

    def test_a_logger_without_the_level_is_the_hosts_attribute_error(self):
        class Quiet:
            def info(self, message):
                pass

        with pytest.raises(AttributeError, match="warning"):
            t.log(Quiet(), "warning", "text")


class TestLists:
    @pytest.mark.parametrize("items", [[1, "a", None], (x for x in (1, "a", None)), []], ids=["list", "generator", "empty"])
    def test_lists_from_cpp_ranges_keep_the_items_and_their_order(self, items):
        expected = list(items) if isinstance(items, list) else [1, "a", None]
        listed, reversed_, picked = t.lists(items)
        assert listed == picked == expected and reversed_ == expected[::-1]
        assert type(listed) is list and listed is not items


# --- names fixed at build time: what does not compile ---------------------------------------------

NAME_SNIPPETS = {
    # What module code writes: literals, a constexpr table, a Name passed on.
    "fixed": """
        static constexpr vx::Name kHooks[] = {"_a", "_b"};
        static constexpr char kArray[] = "array";
        nb::object read(nb::handle obj, vx::Name name) { return vx::getattr(obj, name); }
        void use(nb::handle obj, int i, bool b) {
            vx::getattr(obj, "name");
            vx::getattr(obj, kHooks[i]);
            vx::getattr(obj, kArray);
            read(obj, b ? vx::Name("x") : vx::Name("y"));
            vx::Call().kw("query", obj).method(obj, "run");
        }
    """,
    # Text that may change or go away while the process runs.
    "std-string": """
        void use(nb::handle obj, const std::string& name) { vx::getattr(obj, name.c_str()); }
    """,
    "parameter": """
        void use(nb::handle obj, const char* name) { vx::setattr(obj, name, obj); }
    """,
    "mutable-buffer": """
        static char buffer[8] = "name";
        void use(nb::handle obj) { vx::Call().kw(buffer, obj)(obj); }
    """,
    "chosen-at-run-time": """
        void use(nb::handle obj, bool b) { vx::getattr(obj, b ? "x" : "y"); }
    """,
}

# Message templates: the count of holes is checked against the values.
TEMPLATE_SNIPPETS = {
    "fixed": """
        inline constexpr char kText[] = "{} of {} ({{kept}})";
        nb::str use(nb::handle a, nb::handle b) { return vx::message(kText, a, b); }
        nb::str none() { return vx::message("no values"); }
    """,
    "a-value-too-many": """
        nb::str use(nb::handle a, nb::handle b) { return vx::message("only {}", a, b); }
    """,
    "a-value-too-few": """
        nb::str use(nb::handle a) { return vx::message("{} and {}", a); }
    """,
    "a-stray-brace": """
        nb::str use(nb::handle a) { return vx::message("{name} is {}", a); }
    """,
    "text-of-run-time": """
        nb::str use(nb::handle a, const std::string& text) { return vx::message(text.c_str(), a); }
    """,
}


def compile_snippet(body: str) -> subprocess.CompletedProcess:
    import shutil
    import sysconfig

    import nanobind

    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = '#include <string>\n#include "interop/interop.hpp"\nnamespace nb = nanobind;\n' + textwrap.dedent(body)
    src = str(Path(__file__).resolve().parent.parent / "src")
    includes = [src, sysconfig.get_paths()["include"], nanobind.include_dir()]
    cmd = [compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", "-", *(f"-I{d}" for d in includes)]
    return subprocess.run(cmd, input=source, capture_output=True, text=True, timeout=300)


# What must be fixed when the program is built (a name, a message template):
# each table's "fixed" snippet compiles (no refusal expected), the others are
# refused with one of the compiler's texts given.
BUILD_TIME_CASES = [
    pytest.param(snippet, None if case == "fixed" else refusals, id=f"{kind}-{case}")
    for kind, table, refusals in [
        ("name", NAME_SNIPPETS, ("constant expression",)),
        ("template", TEMPLATE_SNIPPETS, ("constexpr", "constant expression")),
    ]
    for case, snippet in table.items()
]


@pytest.mark.no_extension_code
@pytest.mark.parametrize("snippet, refusals", BUILD_TIME_CASES)
def test_what_must_be_fixed_when_the_program_is_built(snippet, refusals):
    result = compile_snippet(snippet)
    if refusals is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert any(text in result.stderr for text in refusals), result.stderr


@pytest.mark.parametrize(
    "first, second, text",
    [
        ("a", "b", "{a} and b: 0 left"),
        (1.5, None, "{1.5} and None: 0 left"),
        ("\udcff", "\U0001f600", "{\udcff} and \U0001f600: 0 left"),  # what UTF-8 cannot carry stays
    ],
)
def test_a_template_formats_its_values_as_an_f_string(first, second, text):
    assert t.fill(first, second) == text == f"{{{first}}} and {second}: {0} left"


def test_caught_gives_the_exception_in_flight_as_a_host_exception():
    host = t.caught("host")
    assert type(host) is KeyError and host.args == ("host",)
    cpp = t.caught("cpp")
    assert type(cpp) is SystemError and str(cpp) == "cpp"
# --- hostile use of the coroutine type: one interpreter per case ----------------------------------
#
# Where the host's own coroutine has an answer, the case runs the same shape on
# a native coroutine and on ours and wants the same outcomes.

HOSTILE_PRELUDE = r'''
import asyncio, gc, inspect, sys, threading, warnings, weakref
import vexo_testing as t

warnings.simplefilter("ignore", RuntimeWarning)  # coroutines dropped unawaited on purpose

async def native_await_one(x):
    return await x

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

ACTIONS = {"send": lambda c: c.send(None), "throw": lambda c: c.throw(ValueError("x")), "close": lambda c: c.close()}

class Reenter:
    """An awaited object that acts on the coroutine awaiting it from inside one of its own methods."""
    def __init__(self, hook, action, seen):
        self.hook, self.action, self.seen, self.coro = hook, action, seen, None
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        return self.send(None)
    def fire(self, where):
        if where == self.hook and self.coro is not None:
            coro, self.coro = self.coro, None
            self.seen.append(outcome(lambda: ACTIONS[self.action](coro)))
    def send(self, value):
        self.fire("send")
        return None  # stays pending
    def throw(self, exc):
        self.fire("throw")
        raise exc
    def close(self):
        self.fire("close")
    def __del__(self):
        self.fire("del")

def reentry(make, hook):
    """For each action, what it gives from the hook, and how the outer call ends."""
    seen = []
    for action in ACTIONS:
        aw = Reenter(hook, action, seen)
        coro = make(aw)
        aw.coro = coro
        del aw
        seen.append(outcome(lambda: coro.send(None)))
        if hook == "throw":
            seen.append(outcome(lambda: coro.throw(KeyError("k"))))
        seen.append(outcome(coro.close))
        seen.append(outcome(lambda: coro.send(None)))
        del coro
        gc.collect()
    return seen

def same_as_native(shape):
    return expect(shape(native_await_one), shape(t.await_one))

async def leaf():
    await asyncio.sleep(0)
    return "leaf"

def nested(n, mixed=False):
    c = leaf()
    for _ in range(n):
        c = t.await_one(native_await_one(c) if mixed else c)
    return c

def deep_run(n, mixed=False):
    return asyncio.run(nested(n, mixed))

def deep_drop(n):
    c = nested(n)
    del c
    return "dropped"

def down(n, _):
    return t.call2(down, n - 1, None) if n else "leaf"

def deep_calls(n):
    """n levels of a function of ours called back from the host: the interpreter's frame limit raised out of the way."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, n + 100))
    try:
        return down(n, None)
    finally:
        sys.setrecursionlimit(limit)

def deep_steps(n):
    """n iterators of ours, each stepping the one before from its key: the frame limit raised out of the way."""
    it = iter([0])
    for _ in range(n):
        it = t.count(1, lambda i, before=it: next(before))
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, n + 100))
    try:
        return next(it)
    finally:
        sys.setrecursionlimit(limit)

def deep_cancel(n):
    async def main():
        task = asyncio.ensure_future(nested(n))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
    return expect("cancelled", asyncio.run(main()))

async def pending():
    await asyncio.sleep(0)

async def immediate(x):
    return x

class Manager(Counted):
    """An async context manager whose value is itself."""
    async def __aenter__(self):
        return self
    async def __aexit__(self, *exc):
        return False

def suspended(coro, holder):
    holder.coro = coro
    coro.send(None)

def dropped_cycles(n):
    """Cycles through what a coroutine holds (its arguments, values kept across an await), dropped n times."""
    first = []
    for i in range(n):
        shapes = [Counted(), Counted(), Manager()]
        shapes[0].coro = t.await_one(shapes[0])  # not started: its argument holds the cycle
        suspended(t.await_all(immediate(shapes[1]), pending()), shapes[1])  # among the results so far
        suspended(t.async_with(shapes[2], lambda value: pending()), shapes[2])  # the manager's value
        if i == 0:
            first = [weakref.ref(s) for s in shapes]
        del shapes
    gc.collect()
    return [r() is None for r in first], Counted.live

def states(make):
    seen = []
    async def body():
        seen.append(inspect.getcoroutinestate(coro))
        await asyncio.sleep(0)
    coro = make(body())
    seen.append(inspect.getcoroutinestate(coro))
    coro.send(None)
    seen.append(inspect.getcoroutinestate(coro))
    seen.append(bool(coro.cr_suspended))
    coro.close()
    seen.append(inspect.getcoroutinestate(coro))
    return seen

def origin(make):
    sys.set_coroutine_origin_tracking_depth(2)
    try:
        def made_here():
            return make(immediate(1))
        coro = made_here()
    finally:
        sys.set_coroutine_origin_tracking_depth(0)
    untracked = make(immediate(2))
    shape = [name for _, _, name in coro.cr_origin], untracked.cr_origin
    for c in (coro, untracked):
        c.close()
    return shape

def second_awaiter(make):
    async def main():
        coro = make(asyncio.sleep(0.01, "done"))
        first = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        async def again():
            return await coro
        try:
            await again()
            second = "returned"
        except BaseException as e:
            second = f"{type(e).__name__}: {e}"
        return second, await first
    return asyncio.run(main())

class NotMade(BaseException):
    def __new__(cls, *args):
        return 5

def throw_arguments(make):
    """What throw() makes of each shape of its arguments, and what the coroutine awaits before and after."""
    seen = []
    shapes = [(), (ValueError, None, None, 4), (ValueError, None, 5), (ValueError("a"), 1), (5,), (int,),
              (NotMade,), (KeyError, ("a",)), (LookupError, KeyError("k")), (KeyError, 3)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for args in shapes:
            coro = make(pending())
            coro.send(None)
            seen.append(type(coro.cr_await).__name__)
            seen.append(outcome(lambda: coro.throw(*args)))
            coro.close()
            seen.append(coro.cr_await)
    return seen

def three_argument_throw(make):
    coro = make(pending())
    coro.send(None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = outcome(lambda: coro.throw(ValueError, ValueError("v"), None))
    return result, [(w.category.__name__, str(w.message)) for w in caught]

def bad_call_names(make):
    """The errors of bad calls whose keyword, or the function's own name, is a str without UTF-8 (a lone surrogate)."""
    seen, name = [], make.__qualname__
    calls = [lambda: make(**{"\udc80": 1}), lambda: make(1, **{"\udc80": 1}), lambda: make(1, 2)]
    try:
        for qualname in ("f", "\udc80"):
            make.__qualname__ = qualname
            seen.extend(outcome(call) for call in calls)
    finally:
        make.__qualname__ = name
    return seen

def after_the_end(make):
    coro = make(immediate(1))
    outcome(lambda: coro.send(None))
    return [outcome(lambda: coro.throw(ValueError("late"))), outcome(coro.close), outcome(lambda: coro.send(None))]

def iterated(make):
    """A coroutine taken as an iterable (an await forgotten) is refused; a @types.coroutine generator yields from it."""
    import types

    def plain():
        return (yield from make(immediate(1)))

    @types.coroutine
    def legacy():
        return (yield from make(immediate(2)))

    async def main():
        return await legacy()

    seen = []
    for take in (iter, list, lambda c: [x for x in c], lambda c: next(plain())):
        coro = make(immediate(0))
        seen.append(outcome(lambda: take(coro)).split(":")[0])
        coro.close()
    return seen, asyncio.run(main())
'''

HOSTILE_SANITY = "expect(3, asyncio.run(t.await_one(immediate(3))))"

HOSTILE = [
    # Re-entry from the awaited object, while the coroutine is inside it or tears its frame down.
    ("reentry-from-send", "same_as_native(lambda make: reentry(make, 'send'))", "ok"),
    ("reentry-from-throw", "same_as_native(lambda make: reentry(make, 'throw'))", "ok"),
    ("reentry-from-close", "same_as_native(lambda make: reentry(make, 'close'))", "ok"),
    ("reentry-from-del", "same_as_native(lambda make: reentry(make, 'del'))", "ok"),
    # Deep chains raise RecursionError, whatever the stack.
    ("deep-chain", "deep_run(100_000)", "RecursionError"),
    ("deep-chain-small-stack", "in_thread(lambda: deep_run(100_000))", "RecursionError"),
    ("deep-mixed-chain", "deep_run(5_000, mixed=True)", "RecursionError"),
    ("deep-mixed-chain-small-stack", "in_thread(lambda: deep_run(5_000, mixed=True))", "RecursionError"),
    ("chain-within-the-limit-small-stack", "expect('leaf', in_thread(lambda: deep_run(150)))", "ok"),
    ("chain-cancelled-small-stack", "in_thread(lambda: deep_cancel(150))", "ok"),
    ("deep-chain-dropped", "deep_drop(100_000)", "ok"),
    ("deep-chain-dropped-small-stack", "in_thread(lambda: deep_drop(100_000))", "ok"),
    # So do deep calls of our functions from host code they call.
    ("deep-calls", "deep_calls(100_000)", "RecursionError"),
    ("deep-calls-small-stack", "in_thread(lambda: deep_calls(100_000))", "RecursionError"),
    ("calls-within-the-limit-small-stack", "expect('leaf', in_thread(lambda: deep_calls(150)))", "ok"),
    ("deep-steps", "deep_steps(100_000)", "RecursionError"),
    ("deep-steps-small-stack", "in_thread(lambda: deep_steps(100_000))", "RecursionError"),
    ("steps-within-the-limit-small-stack", "expect(0, in_thread(lambda: deep_steps(150)))", "ok"),
    # The collector sees what a coroutine holds.
    ("cycles-collected", "expect(([True] * 3, 0), dropped_cycles(10_000))", "ok"),
    # The host's coroutine interface.
    ("states", "same_as_native(states)", "ok"),
    ("origin", "same_as_native(origin)", "ok"),
    ("second-awaiter", "same_as_native(second_awaiter)", "ok"),
    ("three-argument-throw", "same_as_native(three_argument_throw)", "ok"),
    ("throw-arguments", "same_as_native(throw_arguments)", "ok"),
    ("after-the-end", "same_as_native(after_the_end)", "ok"),
    ("bad-call-names", "same_as_native(bad_call_names)", "ok"),
    ("iterated", "expect((['TypeError'] * 4, 2), same_as_native(iterated))", "ok"),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_use_of_the_coroutine_type(run_py, case):
    assert run_alone(run_py, HOSTILE_PRELUDE, case, HOSTILE_SANITY) == []


# Look-ups of the toolkit that compare keys of a dict (the instance's, a
# class's): a key of a str subclass runs its own __eq__ there, which may give
# the instance another class, collect the one it had, or change the class. One
# interpreter per case: reading a class that was freed may crash it.
LOOKUP_PRELUDE = r'''
import asyncio, gc
import vexo_testing as t
from vexo_core.schema.component import Component
from vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import (
    BaseRetrievalParameterExtractor,
)

def expect(expected, got):
    if got != expected:
        raise AssertionError(f"expected {expected!r}, got {got!r}")
    return got

def colliding(name, act):
    """A key that hashes as `name`, so a look-up of `name` compares it: the comparison runs act()."""
    class Key(str):
        def __hash__(self):
            return hash(name)
        def __eq__(self, other):
            act()
            return False
    return Key("unrelated")

def swap(obj, to, collect):
    """Gives obj the class `to` (once), collecting the class it had when `collect`."""
    def act():
        if type(obj) is not to:
            obj.__class__ = to
            if collect:
                gc.collect()
    return act

class Overriding(t.Probe):
    async def _hook(self, value):
        return "overridden"

def hook_swapped(collect):
    Doomed = type("Doomed", (t.Probe,), {})
    probe = Doomed()
    probe.__dict__[colliding("_hook", swap(probe, Overriding, collect))] = None
    return probe

def hook_gaining_getattribute():
    Changing = type("Changing", (t.Probe,), {})
    probe = Changing()
    def act():
        Changing.__getattribute__ = lambda self, name: (
            (lambda value: value) if name == "_hook" else object.__getattribute__(self, name))
    probe.__dict__[colliding("_hook", act)] = None
    return probe

async def passthrough(value):
    return value

class Entered:
    async def __aenter__(self):
        return "entered"
    async def __aexit__(self, *exc):
        return False

def manager_swapped():
    """A manager without __aenter__ whose class's base compares the key while __aenter__ is looked for."""
    holder = []
    Base = type("Base", (), {colliding("__aenter__", lambda: swap(holder[0], Entered, True)()): None,
                             "__aexit__": Entered.__aexit__})
    manager = type("Manager", (Base,), {})()
    holder.append(manager)
    return manager

class Extractor(BaseRetrievalParameterExtractor):
    async def _extract_parameters(self, query, **kwargs):
        return {}

def extractor_swapped():
    """An extractor whose class's __mro__, past the base, compares the key while __init__ is looked for."""
    holder = []
    Mixin = type("Mixin", (Component,), {colliding("__init__", lambda: swap(holder[0], Extractor, True)()): None})
    Doomed = type("Doomed", (BaseRetrievalParameterExtractor, Mixin), {"_extract_parameters": Extractor._extract_parameters})
    extractor = Doomed.__new__(Doomed)
    holder.append(extractor)
    return extractor
'''

LOOKUPS = [
    ("hook-class-given-by-the-instance-dict", "expect(False, t.is_own_hook(hook_swapped(collect=False)))", "ok"),
    ("hook-class-given-and-old-one-collected", "expect(False, t.is_own_hook(hook_swapped(collect=True)))", "ok"),
    ("hook-class-gains-getattribute", "expect(False, t.is_own_hook(hook_gaining_getattribute()))", "ok"),
    ("async-with-class-given-and-old-one-collected", "asyncio.run(t.async_with(manager_swapped(), passthrough))",
     "TypeError"),
    ("super-call-class-given-and-old-one-collected", "extractor_swapped().__init__()", "ok"),
]


@pytest.mark.parametrize("case", LOOKUPS, ids=[c[0] for c in LOOKUPS])
def test_lookups_read_what_host_code_run_by_them_leaves(run_py, case):
    assert run_alone(run_py, LOOKUP_PRELUDE, case, "expect(True, t.is_own_hook(t.Probe()))") == []
