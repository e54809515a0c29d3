"""Embedding-model invokers."""

from vexo_inference.em_invoker.em_invoker import BaseEMInvoker
from vexo_inference.em_invoker.hashing_em_invoker import HashingEMInvoker

__all__ = ["BaseEMInvoker", "HashingEMInvoker"]
