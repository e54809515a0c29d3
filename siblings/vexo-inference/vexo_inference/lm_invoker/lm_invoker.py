"""Base of the language-model invokers, and prompts bound to an invoker."""

from __future__ import annotations

import asyncio
import json
from abc import ABC, abstractmethod
from typing import Any

from pydantic import BaseModel, ValidationError

from vexo_core.utils.template import render_template
from vexo_inference.schema.lm_output import LMOutput
from vexo_inference.schema.message import Message, MessageRole

__all__ = ["BaseLMInvoker", "LMPrompt", "to_lm_output"]


def _check_schema(response_schema: Any) -> None:
    if response_schema is None or isinstance(response_schema, dict):
        return
    if isinstance(response_schema, type) and issubclass(response_schema, BaseModel):
        return
    raise TypeError("response_schema must be a JSON Schema dictionary, a pydantic model class or None.")


def to_lm_output(result: Any, response_schema: Any = None) -> LMOutput:
    """Normalise what a model produced into an ``LMOutput``.

    Text stays text; a mapping or a model instance is the structured output; none
    is an empty output. With a
    model class as ``response_schema``, a mapping (or JSON text) is validated into it.
    """
    if isinstance(result, LMOutput):
        return result
    if result is None:
        # A model that produced nothing (a refusal, an empty completion).
        return LMOutput()
    if isinstance(result, str):
        structured = None
        if isinstance(response_schema, type) and issubclass(response_schema, BaseModel):
            try:
                structured = response_schema.model_validate_json(result)
            except ValidationError:
                structured = None
        return LMOutput(texts=[result], structured_output=structured)
    if isinstance(result, list) and all(isinstance(item, str) for item in result):
        return LMOutput(texts=list(result))
    if isinstance(result, BaseModel):
        return LMOutput(texts=[result.model_dump_json()], structured_output=result)
    if isinstance(result, dict):
        structured = result
        if isinstance(response_schema, type) and issubclass(response_schema, BaseModel):
            structured = response_schema.model_validate(result)
        return LMOutput(texts=[json.dumps(result, default=str)], structured_output=structured)
    raise TypeError(
        "A language model result must be an LMOutput, a string, a list of strings, a mapping or a model; "
        f"got {type(result).__name__}."
    )


class BaseLMInvoker(ABC):
    """Sends messages to a language model and returns an ``LMOutput``.

    ``response_schema`` (a model class or a JSON Schema) asks for native structured
    output. ``prompt`` is the invoker's own prompt, built from its templates.
    """

    def __init__(
        self,
        model_id: str = "",
        response_schema: Any = None,
        system_template: str = "",
        user_template: str = "",
        default_hyperparameters: dict[str, Any] | None = None,
    ) -> None:
        if not isinstance(model_id, str):
            raise TypeError(f"model_id must be a string, got {type(model_id).__name__}.")
        _check_schema(response_schema)
        self.model_id = model_id
        self.response_schema = response_schema
        self.default_hyperparameters = dict(default_hyperparameters or {})
        self.prompt = LMPrompt(self, system_template=system_template, user_template=user_template)

    async def invoke(
        self,
        messages: list[Message] | str,
        hyperparameters: dict[str, Any] | None = None,
    ) -> LMOutput:
        if isinstance(messages, str):
            messages = [Message.user(messages)]
        if not isinstance(messages, list) or not all(isinstance(m, Message) for m in messages):
            raise TypeError("messages must be a string or a list of Message records.")
        if not messages:
            raise ValueError("At least one message is needed to invoke a language model.")
        params = {**self.default_hyperparameters, **(hyperparameters or {})}
        await asyncio.sleep(0)  # a model answers later: the loop gets a turn
        result = await self._invoke(messages, params)
        return to_lm_output(result, self.response_schema)

    @abstractmethod
    async def _invoke(self, messages: list[Message], hyperparameters: dict[str, Any]) -> Any:
        """Call the model; return an ``LMOutput``, text, a list of texts, a mapping or a model."""


class LMPrompt:
    """System and user templates bound to an invoker: ``await prompt.invoke(**variables)``."""

    def __init__(self, invoker: BaseLMInvoker, system_template: str = "", user_template: str = "") -> None:
        if not isinstance(system_template, str) or not isinstance(user_template, str):
            raise TypeError("Prompt templates must be strings.")
        self.invoker = invoker
        self.system_template = system_template
        self.user_template = user_template

    def build_messages(self, history: list[Message] | None = None, **variables: Any) -> list[Message]:
        messages: list[Message] = []
        if self.system_template:
            messages.append(Message.system(render_template(self.system_template, variables)))
        if history:
            if not isinstance(history, list) or not all(isinstance(m, Message) for m in history):
                raise TypeError("history must be a list of Message records.")
            messages.extend(history)
        if self.user_template:
            user_text = render_template(self.user_template, variables)
        elif len(variables) == 1:
            user_text = str(next(iter(variables.values())))
        else:
            user_text = "\n".join(f"{name}: {value}" for name, value in variables.items())
        messages.append(Message(role=MessageRole.USER, content=user_text))
        return messages

    async def invoke(
        self,
        history: list[Message] | None = None,
        hyperparameters: dict[str, Any] | None = None,
        **variables: Any,
    ) -> LMOutput:
        return await self.invoker.invoke(self.build_messages(history, **variables), hyperparameters)
