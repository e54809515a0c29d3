"""Binary inputs (images, audio, documents...) for models."""

from __future__ import annotations

import hashlib
import mimetypes
from pathlib import Path

from pydantic import BaseModel, ConfigDict, Field

__all__ = ["Attachment", "AttachmentKind"]


class AttachmentKind:
    """Attachment kinds, as named in an invoker's ``_supported_attachments``."""

    IMAGE = "image"
    AUDIO = "audio"
    VIDEO = "video"
    DOCUMENT = "document"

    ALL = frozenset({IMAGE, AUDIO, VIDEO, DOCUMENT})


_SIGNATURES: list[tuple[bytes, str]] = [
    (b"\x89PNG\r\n\x1a\n", "image/png"),
    (b"\xff\xd8\xff", "image/jpeg"),
    (b"GIF87a", "image/gif"),
    (b"GIF89a", "image/gif"),
    (b"%PDF", "application/pdf"),
    (b"ID3", "audio/mpeg"),
    (b"OggS", "audio/ogg"),
    (b"fLaC", "audio/flac"),
]


def _sniff_mime(data: bytes) -> str:
    for prefix, mime in _SIGNATURES:
        if data.startswith(prefix):
            return mime
    if data[:4] == b"RIFF" and data[8:12] == b"WAVE":
        return "audio/wav"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "image/webp"
    if data[4:8] == b"ftyp":
        return "video/mp4"
    return "application/octet-stream"


class Attachment(BaseModel):
    """Raw bytes with their MIME type."""

    model_config = ConfigDict(frozen=True)

    data: bytes
    mime_type: str = Field(default="application/octet-stream")
    filename: str | None = None
    url: str | None = None

    @classmethod
    def from_bytes(cls, data: bytes, mime_type: str | None = None, filename: str | None = None) -> "Attachment":
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"Attachment data must be bytes, got {type(data).__name__}.")
        data = bytes(data)
        return cls(data=data, mime_type=mime_type or _sniff_mime(data), filename=filename)

    @classmethod
    def from_path(cls, path: str | Path, mime_type: str | None = None) -> "Attachment":
        path = Path(path)
        data = path.read_bytes()
        guessed = mime_type or mimetypes.guess_type(path.name)[0] or _sniff_mime(data)
        return cls(data=data, mime_type=guessed, filename=path.name)

    @property
    def kind(self) -> str:
        """``image``, ``audio``, ``video`` or ``document`` (anything else)."""
        major = self.mime_type.split("/", 1)[0]
        if major in (AttachmentKind.IMAGE, AttachmentKind.AUDIO, AttachmentKind.VIDEO):
            return major
        return AttachmentKind.DOCUMENT

    @property
    def digest(self) -> str:
        return hashlib.sha256(self.data).hexdigest()
