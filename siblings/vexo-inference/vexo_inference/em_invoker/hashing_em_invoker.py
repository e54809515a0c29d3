"""A deterministic local embedding model based on feature hashing.

Text is lower-cased and split into Unicode word tokens; every token and every
character n-gram of the padded token (``<word>``) is hashed with BLAKE2b into one
of ``dimensions`` buckets with a sign. The vector is L2-normalised, so the dot
product of two vectors is their cosine similarity. Texts that share words get
similar vectors; the same text always gets the same vector, in every process.

Attachments (when enabled) are hashed by content: identical bytes give identical
vectors, different bytes give nearly orthogonal ones. A tuple of parts is the
normalised sum of its parts.
"""

from __future__ import annotations

import hashlib
import math
import re

from vexo_inference.em_invoker.em_invoker import BaseEMInvoker
from vexo_inference.schema.attachment import Attachment
from vexo_inference.schema.type_alias import EMContent, Vector

__all__ = ["HashingEMInvoker", "tokenize"]

_WORD = re.compile(r"\w+")


def tokenize(text: str) -> list[str]:
    """Lower-cased Unicode word tokens of ``text``."""
    return _WORD.findall(text.casefold())


def _bucket(feature: str, dimensions: int) -> tuple[int, float]:
    digest = hashlib.blake2b(feature.encode("utf-8"), digest_size=8).digest()
    value = int.from_bytes(digest, "little")
    return (value >> 1) % dimensions, (1.0 if value & 1 else -1.0)


class HashingEMInvoker(BaseEMInvoker):
    """Feature-hashing embeddings: fast, local, deterministic and good enough to rank by word overlap."""

    def __init__(
        self,
        dimensions: int = 1024,
        char_ngrams: tuple[int, int] | None = (3, 4),
        ngram_weight: float = 0.5,
        supported_attachments: set[str] | frozenset[str] | None = None,
        model_id: str = "local/hashing",
    ) -> None:
        super().__init__(model_id=model_id, supported_attachments=supported_attachments)
        if isinstance(dimensions, bool) or not isinstance(dimensions, int) or dimensions < 2:
            raise ValueError(f"dimensions must be an integer of at least 2, got {dimensions!r}.")
        if char_ngrams is not None:
            low, high = char_ngrams
            if not (isinstance(low, int) and isinstance(high, int) and 1 <= low <= high):
                raise ValueError(f"char_ngrams must be a pair (low, high) with 1 <= low <= high, got {char_ngrams!r}.")
        if not isinstance(ngram_weight, (int, float)) or ngram_weight < 0:
            raise ValueError("ngram_weight must be a non-negative number.")
        self.dimensions = dimensions
        self.char_ngrams = char_ngrams
        self.ngram_weight = float(ngram_weight)
        self.calls: list[EMContent | list[EMContent]] = []

    async def invoke(self, content: EMContent | list[EMContent]) -> Vector | list[Vector]:
        self.calls.append(content)
        return await super().invoke(content)

    async def _embed(self, contents: list[EMContent]) -> list[Vector]:
        return [self.embed_sync(item) for item in contents]

    def embed_sync(self, content: EMContent) -> Vector:
        """Embed one input without awaiting (same result as ``invoke``)."""
        self._check_item(content)
        raw = [0.0] * self.dimensions
        parts = content if isinstance(content, tuple) else (content,)
        for part in parts:
            if isinstance(part, Attachment):
                self._add_attachment(raw, part)
            else:
                self._add_text(raw, part)
        norm = math.sqrt(sum(value * value for value in raw))
        if norm == 0.0:
            return raw
        return [value / norm for value in raw]

    def _add_feature(self, raw: list[float], feature: str, weight: float) -> None:
        index, sign = _bucket(feature, self.dimensions)
        raw[index] += sign * weight

    def _add_text(self, raw: list[float], text: str) -> None:
        for token in tokenize(text):
            self._add_feature(raw, "w:" + token, 1.0)
            if self.char_ngrams is None or self.ngram_weight == 0.0:
                continue
            padded = f"<{token}>"
            low, high = self.char_ngrams
            for size in range(low, high + 1):
                for start in range(0, len(padded) - size + 1):
                    self._add_feature(raw, f"c{size}:" + padded[start : start + size], self.ngram_weight)

    def _add_attachment(self, raw: list[float], attachment: Attachment) -> None:
        self._add_feature(raw, "k:" + attachment.kind, 0.25)
        digest = hashlib.sha256(attachment.data).digest()
        for position in range(0, len(digest), 2):
            self._add_feature(raw, f"b{position}:{digest[position:position + 2].hex()}", 1.0)
