"""Decisions-model invokers."""

from vexo_inference.dm_invoker.dm_invoker import BaseDMInvoker, CallableDMInvoker

__all__ = ["BaseDMInvoker", "CallableDMInvoker"]
