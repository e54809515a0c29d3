"""Functions and classes of ours seen from the host: signatures, binding, docstrings, annotations and
weak references as a Python def and class statement give them.
"""

import gc
import inspect
import sys
import textwrap
import types
import weakref

import pytest

from interop_helpers import immediate, run
import vexo_testing as t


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
