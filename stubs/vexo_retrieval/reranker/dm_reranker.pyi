# Generated from the built extension by scripts/stubgen.py; do not edit.
"""[BETA] Reranking by a decisions model that grades each chunk on a relevance rubric."""

from collections.abc import Sequence
from copy import deepcopy
from typing import Any, ClassVar, Self, cast
from vexo_core.schema import Chunk, ContextConfig
from vexo_inference.component import DMComponent
from vexo_inference.dm_invoker.dm_invoker import BaseDMInvoker
from vexo_inference.schema import DMAnswer, DMContent, DMQuestion, DMQuestionType, ModelId, ScoreAnswer
from vexo_retrieval.exceptions import RetrievalTypeError, RetrievalValueError
from vexo_retrieval.reranker.reranker import BaseReranker

CHUNK_CONTENT_CONTEXT_CONFIG: ContextConfig
RELEVANCE_INSTRUCTIONS: str
RELEVANCE_CRITERIA: list[str]
STATE_DESCRIPTION: str
MIN_CRITERIA: int
QUESTION_PREFIX: str
_DEFAULT_RELEVANCE_QUESTION: DMQuestion


class Key:
    """Keys used in the decisions-model request state."""
    DESCRIPTION: ClassVar[str]
    QUERY: ClassVar[str]


class DMReranker(BaseReranker, DMComponent):
    """[BETA] Reranks chunks by a decisions model's relevance grades, returned as normalised scores on copies of the chunks."""
    _require_query: bool
    def __init__(
        self,
        dm_invoker: BaseDMInvoker,
        top_n: int = 10,
        relevance_question: DMQuestion | None = None,
        hyperparameters: dict[str, Any] | None = None,
    ) -> None: ...
    @classmethod
    def from_config(
        cls,
        model_id: str | ModelId,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        *,
        top_n: int = 10,
        relevance_question: DMQuestion | None = None,
        hyperparameters: dict[str, Any] | None = None,
    ) -> Self:
        """Build the reranker with a decisions-model invoker made for `model_id`."""
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Grade every chunk in one request and return graded copies, best first."""
    def _build_questions(self, chunks: list[Chunk]) -> dict[str, DMQuestion]:
        """One score question per chunk, named by its position."""
    def _rank_chunks(self, chunks: list[Chunk], answers: dict[str, DMAnswer]) -> list[Chunk]:
        """Check every answer and return graded copies, best first, cut to `top_n`."""
