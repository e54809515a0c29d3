import asyncio
import logging
import uuid
import warnings
from unittest import mock
from abc import ABC, abstractmethod

import pytest
from pydantic import ValidationError

from asyncio import run
from vexo_core.constants import DefaultChunkMetadata
from vexo_core.event import EventEmitter
from vexo_core.exceptions import BaseError, DebugInfo
from vexo_core.logging import LoggerManager as LoggingLoggerManager
from vexo_core.schema import Chunk, Component, ContextConfig, Media, MediaType, main
from vexo_core.utils import LoggerManager, RetryConfig, check_optional_packages, retry
from vexo_core.utils.imports import deprecated


class FamilyError(BaseError, abstract=True):
    """Base of a family; never raised."""


class FamilyValueError(FamilyError, ValueError):
    code = "FAM-VALUE"
    default_message = "Something was wrong. Fix it and retry."


def test_base_error_messages_and_bases():
    assert FamilyError.is_abstract() and not FamilyValueError.is_abstract()
    assert "code" not in vars(FamilyError) and "default_message" not in vars(FamilyError)
    assert {k for k in vars(FamilyValueError) if not k.startswith("__")} == {"code", "default_message"}
    bare = FamilyValueError()
    assert bare.message == str(bare) == "Something was wrong. Fix it and retry."
    assert bare.debug_info is None
    given = FamilyValueError("custom text", debug_info=DebugInfo(class_name="X", error_type="KeyError", original_message="m"))
    assert given.message == "custom text" and given.debug_info.error_type == "KeyError"
    assert isinstance(given, (FamilyError, BaseError, ValueError))
    try:
        raise FamilyValueError("wrapped") from KeyError("k")
    except ValueError as caught:
        assert isinstance(caught.__cause__, KeyError)
    with pytest.raises(TypeError):
        FamilyValueError("x", debug_info=42)


def test_chunk_record():
    chunk = Chunk(content="text")
    uuid.UUID(chunk.id)
    assert Chunk(content="x").id != chunk.id
    assert chunk.metadata == {} and chunk.score is None
    chunk.score = 0.25
    chunk.score = 1  # ints become floats
    assert chunk.score == 1.0 and isinstance(chunk.score, float)
    chunk.score = None
    with pytest.raises(ValidationError):
        chunk.score = "high"
    with pytest.raises(ValidationError):
        Chunk(id=5, content="x")
    with pytest.raises(ValidationError):
        Chunk(content="x", unknown_field=1)
    assert Chunk(content=b"\x00\x01").content == b"\x00\x01"
    copy = Chunk(id="a", content="x", metadata={"k": [1]}).model_copy(deep=True, update={"score": 0.5})
    assert copy.score == 0.5


def test_to_context_renders_fields():
    chunk = Chunk(id="c1", content="Body text {not a field}", metadata={"title": "T", "info": {"page": 4}}, score=0.5)
    assert chunk.to_context(ContextConfig(fields=["content"], template="{content}")) == "Body text {not a field}"
    config = ContextConfig(fields=["id", "metadata.title", "metadata.info.page", "content"], template="[{id}] {title} p{page}: {content}")
    assert chunk.to_context(config) == "[c1] T p4: Body text {not a field}"
    assert chunk.to_context() == "Body text {not a field}"
    assert Chunk(content=b"abc").to_context() == "[binary content, 3 bytes]"
    with pytest.raises(ValueError):
        chunk.to_context(ContextConfig(fields=["nonsense"], template="{nonsense}"))
    with pytest.raises(TypeError):
        chunk.to_context({"fields": ["content"]})


def test_media_metadata():
    chunk = Chunk(
        content="x",
        metadata={
            DefaultChunkMetadata.MEDIA: [
                {"type": "image", "url": "a.png"},
                Media(type=MediaType.AUDIO, url="b.mp3"),
                {"type": "image", "url": "c.png"},
            ]
        },
    )
    assert [m.url for m in chunk.get_media_metadata()] == ["a.png", "b.mp3", "c.png"]
    assert [m.url for m in chunk.get_media_metadata(MediaType.IMAGE)] == ["a.png", "c.png"]
    assert chunk.get_media_metadata("audio")[0].url == "b.mp3"
    assert Chunk(content="x").get_media_metadata(MediaType.IMAGE) == []
    with pytest.raises(ValueError, match="Unknown media type"):
        chunk.get_media_metadata("smell")
    with pytest.raises(ValueError, match="malformed"):
        Chunk(content="x", metadata={"media": [{"url": "no type"}]}).get_media_metadata()
    assert {MediaType.IMAGE, MediaType.AUDIO, MediaType.VIDEO, MediaType.DOCUMENT} <= set(MediaType)
    assert DefaultChunkMetadata.PREV_CHUNK_ID != DefaultChunkMetadata.NEXT_CHUNK_ID


class Hooked(Component, ABC):
    @main
    async def run(self, value):
        return await self._hook(value)

    @abstractmethod
    async def _hook(self, value): ...


class Doubler(Hooked):
    async def _hook(self, value):
        return value * 2


def test_component_logger_and_abstract_enforcement():
    instance = Doubler.__new__(Doubler)  # no initialiser has run
    assert instance._logger is logging.getLogger("Doubler")
    Component.__init__(instance, anything=1)  # extra keywords are accepted and ignored
    own = logging.getLogger("custom")
    instance._logger = own
    assert instance._logger is own
    with pytest.raises(TypeError):
        Hooked()
    assert run(Doubler().run(4)) == 8


def test_main_returns_the_same_function():
    async def operation():
        return 1

    assert main(operation) is operation
    assert getattr(operation, "__vexo_main__") is True
    assert main(len) is len  # built-ins stay usable, just unmarked


def test_logger_managers():
    assert LoggerManager().get_logger("a.b") is logging.getLogger("a.b")
    assert LoggingLoggerManager is LoggerManager
    with pytest.raises(TypeError):
        LoggerManager().get_logger(3)


class Flaky:
    def __init__(self, errors, result="ok"):
        self.errors = list(errors)
        self.result = result
        self.attempts = 0

    async def __call__(self, *args):
        self.attempts += 1
        self.args = args
        if self.errors:
            raise self.errors.pop(0)
        return self.result


class Retryable(Exception):
    pass


class Fatal(Exception):
    pass


@pytest.fixture
def sleeps(monkeypatch):
    recorded = []

    async def fake_sleep(delay):
        recorded.append(delay)

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return recorded


def test_retry_backs_off_and_succeeds(sleeps):
    func = Flaky([Retryable(), Retryable()])
    config = RetryConfig(max_retries=2, base_delay=1.0, max_delay=1.5, jitter=False, retry_on_exceptions=(Retryable,))
    assert run(retry(func, "a", 2, retry_config=config)) == "ok"
    assert func.attempts == 3 and func.args == ("a", 2)
    assert sleeps == [1.0, 1.5]  # doubled, then capped


def test_retry_gives_up_with_last_translated_error(sleeps):
    class Translated(Retryable):
        pass

    func = Flaky([Retryable("1"), Retryable("2"), Retryable("3"), Retryable("4")])
    config = RetryConfig(
        max_retries=2,
        base_delay=0.0,
        jitter=False,
        retry_on_exceptions=(Retryable,),
        error_translators=[lambda e: Translated(f"t{e}")],
    )
    with pytest.raises(Translated, match="t3") as info:
        run(retry(func, retry_config=config))
    assert func.attempts == 3
    assert str(info.value.__cause__) == "3"


@pytest.mark.parametrize(
    ("error", "config"),
    [
        (Fatal(), RetryConfig(max_retries=3, base_delay=0, retry_on_exceptions=(Retryable,))),
        (Retryable(), RetryConfig(max_retries=3, base_delay=0, non_retryable_exceptions=(Retryable,))),
    ],
)
def test_retry_raises_at_once(sleeps, error, config):
    func = Flaky([error])
    with pytest.raises(type(error)) as info:
        run(retry(func, retry_config=config))
    assert info.value is error and func.attempts == 1 and sleeps == []


def test_retry_config_validation():
    with pytest.raises(ValidationError):
        RetryConfig(max_retries=-1)
    with pytest.raises(ValidationError):
        RetryConfig(base_delay=5, max_delay=1)
    with pytest.raises(ValidationError):
        RetryConfig(retry_on_exceptions=(int,))
    with pytest.raises(ValidationError):
        RetryConfig(error_translators=[1])


def test_optional_packages_and_deprecation():
    check_optional_packages("json")
    with pytest.raises(ImportError, match='pip install') as info:
        check_optional_packages("surely_not_installed_pkg", extras="kg")
    assert '"kg" extra' in str(info.value)
    # The hint names what to install, which is not always the import name.
    for package, install in [("lightrag", "lightrag-hku"), ("llama_index", "llama-index-core")]:
        with mock.patch("vexo_core.utils.imports.is_package_available", return_value=False):
            with pytest.raises(ImportError, match=f"`pip install {install}`") as info:
                check_optional_packages(package, extras="kg")
        assert info.value.name == package

    @deprecated(deprecated_in="0.6.5", removed_in="0.7.0", details="Use new_thing instead.")
    def old_thing(x, y=1):
        return x + y

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert old_thing(1, y=2) == 3
    assert len(caught) == 1 and issubclass(caught[0].category, DeprecationWarning)
    assert "0.6.5" in str(caught[0].message) and "Use new_thing instead." in str(caught[0].message)
    assert old_thing.__name__ == "old_thing"


def test_event_emitter():
    seen = []

    async def async_handler(event):
        seen.append(("async", event.value))

    emitter = EventEmitter(handlers=[lambda e: seen.append(("sync", e.value)), async_handler])
    run(emitter.emit("hello"))
    assert seen == [("sync", "hello"), ("async", "hello")]
    assert [e.value for e in emitter.events] == ["hello"]
