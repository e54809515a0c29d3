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
    """[BETA] Reranks chunks by a decisions model's relevance grades, returned as normalised scores on copies of the chunks.

    The query is not required: None, an empty or a blank query returns the input list itself, unranked and without a request; a query that is neither None nor a str raises RetrievalValueError. Nothing is caught: a failed request, or an answer that fails its checks, raises.
    """
    _require_query: bool
    top_n: int
    relevance_question: DMQuestion
    hyperparameters: dict[str, Any] | None
    def __init__(
        self,
        dm_invoker: BaseDMInvoker,
        top_n: int = 10,
        relevance_question: DMQuestion | None = None,
        hyperparameters: dict[str, Any] | None = None,
    ) -> None:
        """Grade with `dm_invoker`; the options are checked before the invoker is taken.

        Args:
            dm_invoker: The decisions-model invoker that grades the chunks; held by the decisions-model
                component.
            top_n: The most chunks returned, best first; fewer chunks are all returned. Defaults to 10.
                Anything but a positive int (a bool included) raises RetrievalValueError.
            relevance_question: The relevance rubric: a score question whose instructions (a str) hold the
                "{document}" placeholder, replaced by each chunk's content, and whose criteria, a sequence
                of at least two items ordered from least to most relevant, make the grades 0, 1, ...; a
                question that is not such raises RetrievalValueError, and an object without `type`,
                `instructions` or `criteria` raises AttributeError. A copy is kept. Defaults to None: a
                built-in rubric of five criteria, grades 0 to 4.
            hyperparameters: Model options handed to every request; a deep copy is kept, so later changes to
                the caller's dict do not reach the reranker. Defaults to None.
        """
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
        """Build the reranker with a decisions-model invoker made for `model_id`.

        Args:
            model_id: The model, as a provider-qualified id or a ModelId, for which the invoker is built.
            credentials: The provider's credentials for the invoker. Defaults to None.
            config: The provider's further settings for the invoker, without the credentials. Defaults to
                None.
            top_n: The most chunks returned, best first; fewer chunks are all returned. Defaults to 10.
                Anything but a positive int (a bool included) raises RetrievalValueError.
            relevance_question: The relevance rubric: a score question whose instructions (a str) hold the
                "{document}" placeholder, replaced by each chunk's content, and whose criteria, a sequence
                of at least two items ordered from least to most relevant, make the grades 0, 1, ...; a
                question that is not such raises RetrievalValueError, and an object without `type`,
                `instructions` or `criteria` raises AttributeError. A copy is kept. Defaults to None: a
                built-in rubric of five criteria, grades 0 to 4.
            hyperparameters: Model options handed to every request; a deep copy is kept, so later changes to
                the caller's dict do not reach the reranker. Defaults to None.

        Returns:
            An instance of the class it is called on, built around the new invoker.
        """
    async def _rerank(self, chunks: list[Chunk], query: str | None = None) -> list[Chunk]:
        """Grade every chunk in one request and return graded copies, best first.

        Args:
            chunks: The chunks `rerank` let through: the caller's own list, neither copied nor filtered.
            query: The query exactly as the caller passed it, not stripped.

        Returns:
            New deep copies of the chunks, each with its grade divided by the rubric's highest grade (its
            number of criteria less one) as its score, best first, ties in input order, at most `top_n`; the
            input list itself when there is no chunk or the query is None or blank.
        """
    def _build_questions(self, chunks: list[Chunk]) -> dict[str, DMQuestion]:
        """One score question per chunk, named by its position.

        Args:
            chunks: The chunks being reranked, in input order.
        """
    def _rank_chunks(self, chunks: list[Chunk], answers: dict[str, DMAnswer]) -> list[Chunk]:
        """Check every answer and return graded copies, best first, cut to `top_n`.

        Args:
            chunks: The chunks being reranked, in input order.
            answers: The model's answers by question name.
        """
