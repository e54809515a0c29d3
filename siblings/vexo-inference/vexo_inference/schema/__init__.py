"""Records of the model library."""

from vexo_inference.schema.attachment import Attachment, AttachmentKind
from vexo_inference.schema.dm import (
    BooleanAnswer,
    ChoiceAnswer,
    DMAnswer,
    DMQuestion,
    DMQuestionType,
    DMResponse,
    ScoreAnswer,
    TextAnswer,
)
from vexo_inference.schema.lm_output import LMOutput
from vexo_inference.schema.message import Message, MessageRole
from vexo_inference.schema.model_id import ModelId
from vexo_inference.schema.type_alias import DMContent, EMContent, ResponseSchema, Vector

__all__ = [
    "Attachment",
    "AttachmentKind",
    "BooleanAnswer",
    "ChoiceAnswer",
    "DMAnswer",
    "DMContent",
    "DMQuestion",
    "DMQuestionType",
    "DMResponse",
    "EMContent",
    "LMOutput",
    "Message",
    "MessageRole",
    "ModelId",
    "ResponseSchema",
    "ScoreAnswer",
    "TextAnswer",
    "Vector",
]
