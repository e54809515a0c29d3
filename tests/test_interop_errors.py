"""Errors across the boundary: coded errors raised from C++, and the one catching policy of module code
(attempt, recover).
"""

import asyncio

import pytest

from interop_helpers import immediate, run
from vexo_retrieval import RetrievalRuntimeError, RetrievalValueError
import vexo_testing as t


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


def test_caught_gives_the_exception_in_flight_as_a_host_exception():
    host = t.caught("host")
    assert type(host) is KeyError and host.args == ("host",)
    cpp = t.caught("cpp")
    assert type(cpp) is SystemError and str(cpp) == "cpp"
