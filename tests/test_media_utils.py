"""The deprecated media accessors (vexo_retrieval.schema.media_utils)."""

from __future__ import annotations

import inspect
import logging

import pytest

from vexo_core.schema.multimodal import MediaType
from vexo_retrieval.schema import media_utils
from vexo_retrieval.schema.media_utils import get_image_metadata, get_media_metadata


MEDIA_LOGGER = "vexo_retrieval.schema.media_utils"


MEDIA_WARNING = (
    "get_media_metadata is deprecated and will be removed in v0.7. "
    "Use Chunk.get_media_metadata from vexo_core.schema.chunk instead."
)


IMAGE_WARNING = (
    "get_image_metadata is deprecated and will be removed in v0.7. "
    "Use Chunk.get_media_metadata from vexo_core.schema.chunk instead with media_type=MediaType.IMAGE."
)


class RecordingChunk:
    """Stands in for a chunk: records how it is asked and returns a marker."""

    def __init__(self, fail=False):
        self.calls = []
        self.result = [object()]
        self.fail = fail

    def get_media_metadata(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.fail:
            raise LookupError("no media here")
        return self.result


def media_warnings(caplog):
    return [
        (r.levelno, r.getMessage())
        for r in caplog.records
        if r.name == MEDIA_LOGGER
    ]


@pytest.fixture
def media_caplog(caplog):
    caplog.set_level(logging.DEBUG, logger=MEDIA_LOGGER)
    return caplog


@pytest.mark.parametrize(
    ("call", "expected_arg", "message"),
    [
        (lambda c: get_media_metadata(c), None, MEDIA_WARNING),
        (lambda c: get_media_metadata(c, MediaType.IMAGE), MediaType.IMAGE, MEDIA_WARNING),
        (lambda c: get_media_metadata(chunk=c, media_type=MediaType.IMAGE), MediaType.IMAGE, MEDIA_WARNING),
        (lambda c: get_image_metadata(c), MediaType.IMAGE, IMAGE_WARNING),
        (lambda c: get_image_metadata(chunk=c), MediaType.IMAGE, IMAGE_WARNING),
    ],
    ids=["media-default", "media-image", "media-keywords", "image", "image-keyword"],
)
def test_media_accessors_warn_and_delegate(media_caplog, call, expected_arg, message):
    chunk = RecordingChunk()
    assert call(chunk) is chunk.result
    assert len(chunk.calls) == 1
    args, kwargs = chunk.calls[0]
    assert kwargs == {}
    assert len(args) == 1 and args[0] is expected_arg
    assert media_warnings(media_caplog) == [(logging.WARNING, message)]


def test_media_accessors_warn_on_every_call(media_caplog):
    chunk = RecordingChunk()
    get_media_metadata(chunk)
    get_media_metadata(chunk)
    get_image_metadata(chunk)
    assert media_warnings(media_caplog) == [
        (logging.WARNING, MEDIA_WARNING),
        (logging.WARNING, MEDIA_WARNING),
        (logging.WARNING, IMAGE_WARNING),
    ]


@pytest.mark.parametrize(
    ("accessor", "message"), [(get_media_metadata, MEDIA_WARNING), (get_image_metadata, IMAGE_WARNING)]
)
def test_media_accessors_warn_before_the_chunk_fails(media_caplog, accessor, message):
    with pytest.raises(LookupError, match="no media here"):
        accessor(RecordingChunk(fail=True))
    assert media_warnings(media_caplog) == [(logging.WARNING, message)]
    media_caplog.clear()
    with pytest.raises(AttributeError):
        accessor(None)
    assert media_warnings(media_caplog) == [(logging.WARNING, message)]


def test_media_accessors_on_a_real_chunk(chunk, media_caplog):
    record = chunk("a")
    assert get_media_metadata(record) == record.get_media_metadata(None)
    assert get_media_metadata(record, MediaType.IMAGE) == record.get_media_metadata(MediaType.IMAGE)
    assert get_image_metadata(record) == record.get_media_metadata(MediaType.IMAGE)
    assert len(media_warnings(media_caplog)) == 3


def test_media_module_logger_and_signatures():
    assert isinstance(media_utils._logger, logging.Logger)
    assert media_utils._logger.name == MEDIA_LOGGER
    media = inspect.signature(get_media_metadata).parameters
    assert list(media) == ["chunk", "media_type"]
    assert media["media_type"].default is None
    assert list(inspect.signature(get_image_metadata).parameters) == ["chunk"]
