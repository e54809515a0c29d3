"""Language-model component: a component that calls an invoker with its prompt variables."""

from __future__ import annotations

from typing import Any, ClassVar

from pydantic import BaseModel, ConfigDict, Field

from vexo_core.schema.component import Component
from vexo_core.utils.template import render_template
from vexo_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vexo_inference.schema.lm_output import LMOutput
from vexo_inference.schema.message import Message

__all__ = ["LMComponent", "LMComponentSlot", "DEFAULT_SLOT"]

DEFAULT_SLOT = "default"


class LMComponentSlot(BaseModel):
    """A named use of the component's model, with its own prompt."""

    model_config = ConfigDict(frozen=True)

    prompt_vars: set[str] = Field(default_factory=set)
    default_system_template: str = ""
    default_user_template: str = ""


class LMComponent(Component):
    """Holds an invoker (or one per slot) with fallbacks and fills its prompt.

    Subclasses set ``prompt_vars`` and may set ``default_system_template`` and
    ``default_user_template``; a component with several slots sets ``lm_slots``
    (slot name to :class:`LMComponentSlot`) before calling the initialiser with one
    invoker and one fallback list per slot.

    ``_invoke_lm(**variables)`` (every keyword but ``slot`` is a prompt variable)
    renders the prompt and asks the invoker, then the fallbacks in order; the error of the last one tried is raised when all fail.
    The user message is the user template when there is one, else the single
    variable's value, else one ``name: value`` line per variable. In templates,
    a declared prompt variable (the slot's, else the class's ``prompt_vars``)
    that a call does not supply is filled with empty text.
    """

    prompt_vars: ClassVar[set[str]] = set()
    default_system_template: ClassVar[str] = ""
    default_user_template: ClassVar[str] = ""
    lm_slots: dict[str, LMComponentSlot] | None = None

    def __init__(
        self,
        lm_invoker: BaseLMInvoker | dict[str, BaseLMInvoker],
        fallback_lms: list[BaseLMInvoker] | dict[str, list[BaseLMInvoker]] | None = None,
    ) -> None:
        if isinstance(lm_invoker, dict):
            if fallback_lms is not None and not isinstance(fallback_lms, dict):
                raise TypeError("With one invoker per slot, fallback_lms must map slot names to lists.")
            if DEFAULT_SLOT not in lm_invoker:
                raise ValueError(f"The invokers per slot must include the {DEFAULT_SLOT!r} slot.")
            slots = {name: self._check_invoker(invoker) for name, invoker in lm_invoker.items()}
            fallbacks = {
                name: [self._check_invoker(f) for f in (fallback_lms or {}).get(name) or []] for name in slots
            }
        else:
            if fallback_lms is not None and not isinstance(fallback_lms, list):
                raise TypeError("fallback_lms must be a list of invokers or None.")
            slots = {DEFAULT_SLOT: self._check_invoker(lm_invoker)}
            fallbacks = {DEFAULT_SLOT: [self._check_invoker(f) for f in fallback_lms or []]}
        self._slot_invokers: dict[str, BaseLMInvoker] = slots
        self._slot_fallbacks: dict[str, list[BaseLMInvoker]] = fallbacks
        self.lm_invoker = slots[DEFAULT_SLOT]
        self.fallback_lms = fallbacks[DEFAULT_SLOT]

    @staticmethod
    def _check_invoker(invoker: Any) -> BaseLMInvoker:
        # Duck-typed on purpose: anything with a coroutine ``invoke(messages)`` serves.
        if not callable(getattr(invoker, "invoke", None)):
            raise TypeError(f"Expected a language-model invoker, got {type(invoker).__name__}.")
        return invoker

    def _templates(self, slot: str) -> tuple[str, str, set[str]]:
        slots = self.lm_slots or {}
        if slot in slots:
            config = slots[slot]
            return config.default_system_template, config.default_user_template, set(config.prompt_vars)
        if slot != DEFAULT_SLOT:
            raise ValueError(f"Unknown slot {slot!r}. Known slots: {sorted(self._slot_invokers)}.")
        cls = type(self)
        return cls.default_system_template, cls.default_user_template, set(cls.prompt_vars)

    def _build_messages(self, slot: str, variables: dict[str, Any]) -> list[Message]:
        system_template, user_template, declared = self._templates(slot)
        # A declared prompt variable that the call does not supply renders as empty text.
        filled = {**dict.fromkeys(declared, ""), **variables}
        messages: list[Message] = []
        if system_template:
            messages.append(Message.system(render_template(system_template, filled)))
        if user_template:
            user_text = render_template(user_template, filled)
        elif len(variables) == 1:
            user_text = str(next(iter(variables.values())))
        else:
            user_text = "\n".join(f"{name}: {value}" for name, value in variables.items())
        messages.append(Message.user(user_text))
        return messages

    async def _invoke_lm(self, *, slot: str | None = None, **variables: Any) -> LMOutput:
        if not hasattr(self, "_slot_invokers"):
            raise RuntimeError(f"{type(self).__name__} was used before LMComponent.__init__ ran.")
        slot = slot or DEFAULT_SLOT
        if slot not in self._slot_invokers:
            raise ValueError(f"Unknown slot {slot!r}. Known slots: {sorted(self._slot_invokers)}.")
        messages = self._build_messages(slot, variables)
        candidates = [self._slot_invokers[slot], *self._slot_fallbacks.get(slot, [])]
        last_error: Exception | None = None
        for position, invoker in enumerate(candidates):
            try:
                return await invoker.invoke(messages)
            except Exception as error:
                last_error = error
                if position + 1 < len(candidates):
                    name = getattr(invoker, "model_id", "") or type(invoker).__name__
                    # Formatted by the logger, lazily: an error that cannot be printed must not stop the fallbacks.
                    self._logger.debug("Language model %s failed, trying the next fallback: %s", name, error)
        assert last_error is not None
        raise last_error

    def _parse_structured_output(self, output: LMOutput) -> Any:
        """The structured answer of ``output``, or None when the model gave none."""
        if not isinstance(output, LMOutput):
            raise TypeError(f"Expected an LMOutput, got {type(output).__name__}.")
        return output.structured_output

    @classmethod
    def from_config(
        cls,
        model_id: str,
        credentials: str | dict[str, Any] | None = None,
        config: dict[str, Any] | None = None,
        system_template: str | None = None,
        user_template: str | None = None,
        **kwargs: Any,
    ) -> Any:
        """Build the invoker for ``model_id`` and construct the component with it (``lm_invoker=...``)."""
        from vexo_inference.builder import build_lm_invoker

        invoker = build_lm_invoker(
            model_id=model_id,
            credentials=credentials,
            config=config,
            system_template=system_template if system_template is not None else cls.default_system_template,
            user_template=user_template if user_template is not None else cls.default_user_template,
        )
        return cls(lm_invoker=invoker, **kwargs)
