"""Model library of the vexo family: language, embedding and decisions models.

Heavy submodules are not imported here; import from the submodules, or use the
names re-exported below (all light).
"""

from vexo_inference.builder import build_dm_invoker, build_em_invoker, build_lm_invoker
from vexo_inference.component import DMComponent, EMComponent, LMComponent, LMComponentSlot
from vexo_inference.dm_invoker import BaseDMInvoker, CallableDMInvoker
from vexo_inference.em_invoker import BaseEMInvoker, HashingEMInvoker
from vexo_inference.lm_invoker import BaseLMInvoker, CallableLMInvoker, EchoLMInvoker, ScriptedLMInvoker
from vexo_inference.request_processor import LMRequestProcessor, UsesLM
from vexo_inference.schema import (
    Attachment,
    DMAnswer,
    DMContent,
    DMQuestion,
    DMQuestionType,
    DMResponse,
    EMContent,
    LMOutput,
    Message,
    MessageRole,
    ModelId,
    ScoreAnswer,
    Vector,
)

__all__ = [
    "Attachment",
    "BaseDMInvoker",
    "BaseEMInvoker",
    "BaseLMInvoker",
    "CallableDMInvoker",
    "CallableLMInvoker",
    "DMAnswer",
    "DMComponent",
    "DMContent",
    "DMQuestion",
    "DMQuestionType",
    "DMResponse",
    "EMComponent",
    "EMContent",
    "EchoLMInvoker",
    "HashingEMInvoker",
    "LMComponent",
    "LMComponentSlot",
    "LMOutput",
    "LMRequestProcessor",
    "Message",
    "MessageRole",
    "ModelId",
    "ScoreAnswer",
    "ScriptedLMInvoker",
    "UsesLM",
    "Vector",
    "build_dm_invoker",
    "build_em_invoker",
    "build_lm_invoker",
]
