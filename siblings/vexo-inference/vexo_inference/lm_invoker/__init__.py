"""Language-model invokers."""

from vexo_inference.lm_invoker.callable_lm_invoker import CallableLMInvoker, EchoLMInvoker
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker, LMPrompt
from vexo_inference.lm_invoker.scripted_lm_invoker import ScriptedLMInvoker

__all__ = ["BaseLMInvoker", "CallableLMInvoker", "EchoLMInvoker", "LMPrompt", "ScriptedLMInvoker"]
