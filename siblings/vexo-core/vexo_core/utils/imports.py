"""Optional-package checks and deprecation marking."""

from __future__ import annotations

import functools
import importlib.util
import inspect
import warnings
from collections.abc import Callable, Iterable
from typing import Any, TypeVar

__all__ = ["check_optional_packages", "deprecated", "is_package_available"]

F = TypeVar("F", bound=Callable[..., Any])


def is_package_available(package: str) -> bool:
    """Whether ``package`` can be found by the import system (without importing it)."""
    if not isinstance(package, str) or not package:
        raise TypeError("package must be a non-empty string.")
    try:
        return importlib.util.find_spec(package) is not None
    except (ImportError, ValueError):
        # A dotted name whose parent is missing, or a half-initialised module.
        return False


# Import names whose distribution on the package index is named otherwise; a
# hint with the import name would install another project or none.
_DISTRIBUTIONS = {
    "graphiti_core": "graphiti-core",
    "lightrag": "lightrag-hku",
    "llama_index": "llama-index-core",
}


def check_optional_packages(
    package: str | Iterable[str],
    extras: str | None = None,
    distribution: str | None = None,
) -> None:
    """Return when every named package can be imported; raise ``ImportError`` otherwise.

    The error message tells how to install what is missing: the extra of the
    component's distribution when ``extras`` is given, else the package itself.
    """
    packages = [package] if isinstance(package, str) else list(package)
    if not packages or not all(isinstance(name, str) and name for name in packages):
        raise TypeError("package must be a non-empty string or a list of non-empty strings.")
    if extras is not None and not isinstance(extras, str):
        raise TypeError("extras must be a string or None.")
    missing = [name for name in packages if not is_package_available(name)]
    if not missing:
        return
    names = ", ".join(f"'{name}'" for name in missing)
    installs = " ".join(_DISTRIBUTIONS.get(name, name) for name in missing)
    if extras:
        target = f"{distribution}[{extras}]" if distribution else f"<distribution>[{extras}]"
        hint = f'Install the "{extras}" extra, e.g. `pip install "{target}"`, or `pip install {installs}`.'
    else:
        hint = f"Install it with `pip install {installs}`."
    raise ImportError(f"Optional package {names} is required but not installed. {hint}", name=missing[0])


def _deprecation_message(name: str, deprecated_in: str | None, removed_in: str | None, details: str) -> str:
    parts = [f"{name} is deprecated"]
    if deprecated_in:
        parts[0] += f" since {deprecated_in}"
    if removed_in:
        parts[0] += f" and will be removed in {removed_in}"
    message = parts[0] + "."
    if details:
        message += f" {details}"
    return message


def deprecated(
    func: Callable[..., Any] | None = None,
    *,
    deprecated_in: str | None = None,
    removed_in: str | None = None,
    details: str = "",
) -> Any:
    """Mark a function, method or class as deprecated.

    Usable bare (``@deprecated``) or as a factory (``@deprecated(deprecated_in=..., ...)``).
    Each call of the marked callable issues a ``DeprecationWarning``; the callable
    otherwise runs unchanged (same arguments, result and errors). A class is marked
    through its ``__init__``.
    """
    for label, value in (("deprecated_in", deprecated_in), ("removed_in", removed_in)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{label} must be a string or None.")
    if not isinstance(details, str):
        raise TypeError("details must be a string.")

    def decorate(target: Any) -> Any:
        if isinstance(target, type):
            target.__init__ = decorate(target.__init__)  # type: ignore[misc]
            target.__deprecated__ = _deprecation_message(target.__qualname__, deprecated_in, removed_in, details)
            return target
        if not callable(target):
            raise TypeError(f"deprecated can only mark callables, got {type(target).__name__}.")
        name = getattr(target, "__qualname__", getattr(target, "__name__", repr(target)))
        message = _deprecation_message(name, deprecated_in, removed_in, details)

        if inspect.iscoroutinefunction(target):

            @functools.wraps(target)
            async def async_wrapper(*args: Any, **kwargs: Any) -> Any:
                warnings.warn(message, DeprecationWarning, stacklevel=2)
                return await target(*args, **kwargs)

            wrapper: Any = async_wrapper
        else:

            @functools.wraps(target)
            def sync_wrapper(*args: Any, **kwargs: Any) -> Any:
                warnings.warn(message, DeprecationWarning, stacklevel=2)
                return target(*args, **kwargs)

            wrapper = sync_wrapper
        wrapper.__deprecated__ = message
        return wrapper

    if func is not None:
        return decorate(func)
    return decorate
