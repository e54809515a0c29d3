"""Placeholder filling that leaves unknown braces alone.

Prompt and context templates often contain literal braces (JSON examples), which
``str.format`` would choke on; only ``{name}`` placeholders whose name is given
are replaced here.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any

__all__ = ["render_template", "template_variables"]

_PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_.]*)\}")


def template_variables(template: str) -> list[str]:
    """Names of the placeholders in ``template``, in order of first appearance."""
    seen: dict[str, None] = {}
    for match in _PLACEHOLDER.finditer(template):
        seen.setdefault(match.group(1), None)
    return list(seen)


def render_template(template: str, values: Mapping[str, Any]) -> str:
    """Replace every ``{name}`` whose name is a key of ``values`` by ``str(value)``."""
    if not isinstance(template, str):
        raise TypeError(f"template must be a string, got {type(template).__name__}.")

    def substitute(match: re.Match[str]) -> str:
        name = match.group(1)
        if name in values:
            return str(values[name])
        return match.group(0)

    return _PLACEHOLDER.sub(substitute, template)
