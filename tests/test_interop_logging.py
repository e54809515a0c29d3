"""Logging from C++: each level calls the logger's own method, which a real logger formats and records;
a lazily formatted line hands the logger its template as a %-format and its values as they are."""

import logging

import pytest

import vexo_testing as t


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


class TestLoggers:
    def test_a_module_logger_is_named_after_the_module_and_kept_on_it(self):
        import logging
        import types

        asked = []

        class Manager:
            def get_logger(self, name):
                asked.append(name)
                return ("managed", name)

        module = types.ModuleType("vexo_testing_probe.managed")
        module.LoggerManager = Manager
        assert t.module_logger(module, "manager") == ("managed", "vexo_testing_probe.managed")
        assert module.logger == ("managed", "vexo_testing_probe.managed") and asked == ["vexo_testing_probe.managed"]
        # The LoggerManager the module binds when the logger is made.
        module.LoggerManager = type("Other", (), {"get_logger": lambda self, name: ("other", name)})
        assert t.module_logger(module, "manager") == ("other", "vexo_testing_probe.managed")

        standard = types.ModuleType("vexo_testing_probe.standard")
        assert t.module_logger(standard, "standard") is logging.getLogger("vexo_testing_probe.standard")
        assert standard.logger is logging.getLogger("vexo_testing_probe.standard")
        with pytest.raises(AttributeError, match="LoggerManager"):
            t.module_logger(types.ModuleType("vexo_testing_probe.bare"), "manager")

    @pytest.mark.parametrize("as_logger, attribute", [(False, "_logger"), (True, "logger")])
    def test_a_class_logger_is_named_after_the_concrete_class(self, as_logger, attribute):
        class Manager:
            def get_logger(self, name):
                return ("managed", name)

        class Concrete:
            pass

        obj = Concrete()
        assert t.keep_class_logger(obj, Manager, as_logger) == ("managed", "Concrete")
        assert vars(obj) == {attribute: ("managed", "Concrete")}


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class TestLazilyFormattedLines:
    """The probe logs "{} of {}: 100% {{kept}}" with two values."""

    FORMAT = "%s of %s: 100%% {kept}"

    @pytest.mark.parametrize("level", ["debug", "info", "warning", "error"])
    def test_the_logger_gets_the_template_as_a_percent_format_and_the_values_as_they_are(self, level):
        logger, first, second = Recorder(), Unprintable(), ["b"]
        t.log_lazily(logger, level, first, second)  # nothing is formatted here
        [(name, args, kwargs)] = logger.calls
        assert (name, args, kwargs) == (level, (self.FORMAT, first, second), {})
        assert args[1] is first and args[2] is second

    def test_a_record_keeps_msg_and_args_and_formats_when_a_handler_asks(self, caplog):
        logger = logging.getLogger("vexo_testing.lazy")
        with caplog.at_level(logging.DEBUG, logger="vexo_testing.lazy"):
            t.log_lazily(logger, "error", "a", 2)
        [record] = caplog.records
        assert (record.levelname, record.msg, record.args) == ("ERROR", self.FORMAT, ("a", 2))
        assert record.getMessage() == "a of 2: 100% {kept}" == f"{'a'} of {2}: 100% {{kept}}"
