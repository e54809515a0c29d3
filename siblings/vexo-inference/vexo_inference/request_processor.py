"""Request processors: a prompt, an invoker with fallbacks and an output parser in one object."""

from __future__ import annotations

import inspect
from collections.abc import Callable
from typing import Any

from pydantic import BaseModel, ConfigDict, Field

from vexo_core.utils.template import render_template
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.schema.lm_output import LMOutput
from vexo_inference.schema.message import Message

__all__ = ["LMInvokerCascade", "LMRequestProcessor", "UsesLM", "default_output_parser"]


def default_output_parser(output: LMOutput) -> Any:
    """The structured answer when there is one, else the text."""
    if output.structured_output is not None:
        return output.structured_output
    return output.text


class LMInvokerCascade(BaseModel):
    """An invoker and the fallbacks tried after it, in order."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    lm_invoker: Any
    fallback_lms: list[Any] = Field(default_factory=list)


class LMRequestProcessor:
    """Fills the prompt templates with keyword variables, asks the model, parses the answer.

    ``await process(**variables)`` returns ``output_parser(lm_output)``; the default
    parser returns the structured answer, or the text. Every call's variables are
    kept in ``calls``.
    """

    def __init__(
        self,
        lm_invoker: BaseLMInvoker,
        system_template: str = "",
        user_template: str = "",
        output_parser: Callable[[LMOutput], Any] | None = None,
        fallback_lms: list[BaseLMInvoker] | None = None,
    ) -> None:
        if not callable(getattr(lm_invoker, "invoke", None)):
            raise TypeError(f"lm_invoker must be a language-model invoker, got {type(lm_invoker).__name__}.")
        if not isinstance(system_template, str) or not isinstance(user_template, str):
            raise TypeError("Prompt templates must be strings.")
        if output_parser is not None and not callable(output_parser):
            raise TypeError("output_parser must be callable or None.")
        fallbacks = list(fallback_lms or [])
        for fallback in fallbacks:
            if not callable(getattr(fallback, "invoke", None)):
                raise TypeError(f"Fallbacks must be language-model invokers, got {type(fallback).__name__}.")
        self.lm_invoker = lm_invoker
        self.system_template = system_template
        self.user_template = user_template
        self.output_parser = output_parser or default_output_parser
        self.fallback_lms = fallbacks
        self.calls: list[dict[str, Any]] = []

    def build_messages(self, history: list[Message] | None = None, **variables: Any) -> list[Message]:
        messages: list[Message] = []
        if self.system_template:
            messages.append(Message.system(render_template(self.system_template, variables)))
        if history:
            messages.extend(history)
        if self.user_template:
            user_text = render_template(self.user_template, variables)
        elif len(variables) == 1:
            user_text = str(next(iter(variables.values())))
        else:
            user_text = "\n".join(f"{name}: {value}" for name, value in variables.items())
        messages.append(Message.user(user_text))
        return messages

    async def process(
        self,
        history: list[Message] | None = None,
        hyperparameters: dict[str, Any] | None = None,
        **variables: Any,
    ) -> Any:
        self.calls.append(dict(variables))
        messages = self.build_messages(history, **variables)
        last_error: Exception | None = None
        for invoker in (self.lm_invoker, *self.fallback_lms):
            try:
                output = await invoker.invoke(messages, hyperparameters)
                break
            except Exception as error:
                last_error = error
        else:
            assert last_error is not None
            raise last_error
        result = self.output_parser(output)
        if inspect.isawaitable(result):
            result = await result
        return result

    def to_lm_invoker_cascade(self) -> LMInvokerCascade:
        """The invoker and its fallbacks, for components that call invokers themselves."""
        return LMInvokerCascade(lm_invoker=self.lm_invoker, fallback_lms=list(self.fallback_lms))


class UsesLM:
    """Mixin of components that take an ``lm_request_processor``: adds ``from_lm_components``."""

    @classmethod
    def from_lm_components(
        cls,
        lm_invoker: BaseLMInvoker,
        system_template: str = "",
        user_template: str = "",
        output_parser: Callable[[LMOutput], Any] | None = None,
        **kwargs: Any,
    ) -> Any:
        processor = LMRequestProcessor(
            lm_invoker=lm_invoker,
            system_template=system_template,
            user_template=user_template,
            output_parser=output_parser,
        )
        return cls(lm_request_processor=processor, **kwargs)
