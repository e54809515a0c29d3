"""The coded error family of vexo_retrieval.exceptions, as the root re-exports it."""

from __future__ import annotations

import pytest
import sqlglot.errors

import vexo_retrieval
from vexo_core.exceptions import BaseError, DebugInfo
from vexo_retrieval import exceptions
from vexo_retrieval.exceptions import (
    BaseRetrievalError,
    RetrievalNotImplementedError,
    RetrievalRuntimeError,
    RetrievalTypeError,
    RetrievalValueError,
)
from vexo_retrieval.utils.fusion import resolve_fusion_fn
from vexo_retrieval.utils.rank_fusion import weighted_reciprocal_rank
from vexo_retrieval.utils.sql_utils import validate_query


ERRORS = [
    (
        RetrievalNotImplementedError,
        NotImplementedError,
        "VEXO-RTVL-NOT-IMPLEMENTED",
        "The requested operation is not supported by this retrieval component. "
        "Use a supported operation or component.",
    ),
    (
        RetrievalRuntimeError,
        RuntimeError,
        "VEXO-RTVL-RUNTIME",
        "The retrieval component failed to run. Please check the configuration or try again.",
    ),
    (
        RetrievalTypeError,
        TypeError,
        "VEXO-RTVL-TYPE",
        "A value of an unexpected type was provided to the retrieval component. "
        "Check the argument types and try again.",
    ),
    (
        RetrievalValueError,
        ValueError,
        "VEXO-RTVL-VALIDATION",
        "The retrieval input or configuration is invalid. Please check the provided values.",
    ),
]


ERROR_IDS = [cls.__name__ for cls, *_ in ERRORS]


@pytest.mark.parametrize(("cls", "builtin", "code", "default_message"), ERRORS, ids=ERROR_IDS)
def test_concrete_error_class_shape(cls, builtin, code, default_message):
    assert cls.__bases__ == (BaseRetrievalError, builtin)
    assert cls.code == code
    assert cls.default_message == default_message
    assert type(cls.code) is str and type(cls.default_message) is str
    assert cls.__module__ == "vexo_retrieval.exceptions"
    assert cls.__qualname__ == cls.__name__
    # Exactly two class attributes of its own, and no methods: construction,
    # message and string form all come from the core library's base error.
    own = vars(cls)
    assert {name for name in own if not name.startswith("_")} == {"code", "default_message"}
    for dunder in ("__init__", "__new__", "__str__", "__repr__", "__reduce__", "__init_subclass__"):
        assert dunder not in own, dunder


def test_codes_follow_one_scheme():
    kinds = {cls.code.removeprefix("VEXO-RTVL-") for cls, *_ in ERRORS}
    assert kinds == {"NOT-IMPLEMENTED", "RUNTIME", "TYPE", "VALIDATION"}
    assert all(cls.code.startswith("VEXO-RTVL-") for cls, *_ in ERRORS)


def test_family_base_is_abstract_marker_only():
    assert BaseRetrievalError.__bases__ == (BaseError,)
    assert BaseRetrievalError.__module__ == "vexo_retrieval.exceptions"
    assert BaseRetrievalError.__qualname__ == "BaseRetrievalError"
    own = vars(BaseRetrievalError)
    assert "code" not in own
    assert "default_message" not in own
    assert {name for name in own if not name.startswith("_")} == set()
    assert BaseRetrievalError.__doc__ and BaseRetrievalError.__doc__.strip()


@pytest.mark.parametrize(("cls", "builtin", "code", "default_message"), ERRORS, ids=ERROR_IDS)
def test_instances_carry_default_or_given_message(cls, builtin, code, default_message):
    bare = cls()
    assert bare.message == default_message
    assert hasattr(bare, "debug_info")
    assert bare.code == code and bare.default_message == default_message

    given = cls("Something is wrong. Fix it and retry.")
    assert given.message == "Something is wrong. Fix it and retry."
    assert given.code == code
    for base in (cls, BaseRetrievalError, BaseError, builtin, Exception):
        assert isinstance(given, base)


@pytest.mark.parametrize(("cls", "builtin", "code", "default_message"), ERRORS, ids=ERROR_IDS)
def test_raised_bare_class_has_default_message(cls, builtin, code, default_message):
    with pytest.raises(cls) as info:
        raise cls
    assert info.value.message == default_message


@pytest.mark.parametrize(("cls", "builtin", "code", "default_message"), ERRORS, ids=ERROR_IDS)
@pytest.mark.parametrize("handler", ["builtin", "family", "core", "exact"])
def test_existing_handlers_catch_coded_errors(cls, builtin, code, default_message, handler):
    catch = {"builtin": builtin, "family": BaseRetrievalError, "core": BaseError, "exact": cls}[handler]
    try:
        raise cls("The value is bad. Pass another and retry.")
    except catch as caught:
        assert caught.message == "The value is bad. Pass another and retry."
    else:  # pragma: no cover - the raise above always lands in a handler
        pytest.fail("not raised")


def test_handlers_do_not_cross_kinds():
    with pytest.raises(RetrievalValueError):
        try:
            raise RetrievalValueError("x")
        except (TypeError, RuntimeError):
            pytest.fail("a value error was caught as a type or runtime error")
    assert not issubclass(RetrievalTypeError, ValueError)
    assert not issubclass(RetrievalValueError, TypeError)
    # The not-implemented error is a runtime error in the host too.
    assert issubclass(RetrievalNotImplementedError, RuntimeError)
    assert not issubclass(RetrievalRuntimeError, NotImplementedError)


def test_cause_and_debug_info_are_kept():
    original = KeyError("missing")
    detail = DebugInfo(class_name="RetrievalRuntimeError", error_type="KeyError", original_message="'missing'")
    with pytest.raises(RetrievalRuntimeError) as info:
        try:
            raise original
        except KeyError as exc:
            raise RetrievalRuntimeError("Extraction failed. Check it and retry.", debug_info=detail) from exc
    assert info.value.__cause__ is original
    assert info.value.debug_info is detail
    assert info.value.message == "Extraction failed. Check it and retry."


def test_host_subclass_of_coded_error():
    class QuotaError(RetrievalRuntimeError):
        code = "HOST-QUOTA"

    err = QuotaError("Quota exhausted. Wait and retry.")
    assert isinstance(err, RetrievalRuntimeError) and isinstance(err, RuntimeError)
    assert err.code == "HOST-QUOTA"
    assert err.default_message == RetrievalRuntimeError.default_message
    assert QuotaError().message == RetrievalRuntimeError.default_message


def test_exceptions_module_namespace():
    public = [name for name in vars(exceptions) if not name.startswith("_")]
    assert set(public) == {
        "BaseError",
        "BaseRetrievalError",
        "RetrievalNotImplementedError",
        "RetrievalRuntimeError",
        "RetrievalTypeError",
        "RetrievalValueError",
    }
    classes = [name for name in public if name != "BaseError"]
    assert classes == [
        "BaseRetrievalError",
        "RetrievalNotImplementedError",
        "RetrievalRuntimeError",
        "RetrievalTypeError",
        "RetrievalValueError",
    ]
    assert exceptions.BaseError is BaseError
    assert not hasattr(exceptions, "__all__")


def test_root_reexports_the_same_classes():
    assert vexo_retrieval.__all__ == [
        "BaseRetrievalError",
        "RetrievalNotImplementedError",
        "RetrievalRuntimeError",
        "RetrievalTypeError",
        "RetrievalValueError",
    ]
    assert type(vexo_retrieval.__all__) is list
    for name in vexo_retrieval.__all__:
        assert getattr(vexo_retrieval, name) is getattr(exceptions, name)
    assert "Manages the retrieval of relevant information." in (vexo_retrieval.__doc__ or "")


def _raise_in_handler(call):
    """What `call` raises while the host handles another error, and that error."""
    handled = KeyError("handled by the host")
    try:
        try:
            raise handled
        except KeyError:
            call()
    except BaseRetrievalError as raised:
        return raised, handled
    pytest.fail("the call raised nothing")


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: resolve_fusion_fn("no-such-strategy"), id="value-error"),
        pytest.param(lambda: resolve_fusion_fn(5), id="type-error"),
        pytest.param(lambda: weighted_reciprocal_rank([[]], [1.0, 2.0]), id="formatted-message"),
    ],
)
def test_error_raised_inside_a_handler_keeps_the_handled_error_as_context(call):
    # As a raise in a def would: the traceback still shows what was being handled.
    raised, handled = _raise_in_handler(call)
    assert raised.__context__ is handled
    assert raised.__cause__ is None and not raised.__suppress_context__


def test_error_raised_from_a_cause_inside_a_handler_keeps_its_cause():
    raised, handled = _raise_in_handler(lambda: validate_query("SELEC x FROM"))
    assert type(raised.__cause__) is sqlglot.errors.ParseError
    assert raised.__context__ is raised.__cause__ and raised.__suppress_context__
    assert raised.__cause__.__context__ is handled


def test_a_class_rebound_on_the_module_at_the_first_error_does_not_stay(run_py):
    # The components raise the classes the module defined, as modules that
    # imported them at load would: one rebound on it when the process met its
    # first error is neither raised then nor for every later error.
    out = run_py(
        """
        import vexo_retrieval.exceptions as exceptions
        from vexo_retrieval.utils.fusion import resolve_fusion_fn

        real = exceptions.RetrievalValueError
        exceptions.RetrievalValueError = type("Stand", (Exception,), {})
        for _ in range(2):
            try:
                resolve_fusion_fn("no such strategy")
            except Exception as error:
                print(type(error) is real)
            exceptions.RetrievalValueError = real
        """
    )
    assert out.split() == ["True", "True"]
