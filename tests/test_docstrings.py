"""Every public constructor and method explains each of its parameters where users look.

help(), editors and the stubs read one text: the docstring, whose Google-style
`Args:` section names every parameter (`*args` and `**kwargs` as written). A
pydantic model's parameters are its fields, explained by their descriptions.
"""

from __future__ import annotations

import enum
import importlib
import inspect
import re

import pytest

import stubgen

ENTRY = re.compile(r"^    (\*{0,2}[A-Za-z_]\w*):")


def documented_parameters(doc: str) -> list[str] | None:
    """The names of the docstring's `Args:` section, in order; None without one."""
    lines = inspect.cleandoc(doc).splitlines()
    if "Args:" not in lines:
        return None
    names = []
    for line in lines[lines.index("Args:") + 1 :]:
        if line and not line.startswith(" "):
            break  # the next section
        found = ENTRY.match(line)
        if found:
            names.append(found.group(1))
    return names


def expected_parameters(fn) -> list[str]:
    names = []
    for i, p in enumerate(inspect.signature(fn).parameters.values()):
        if i == 0 and p.name in ("self", "cls"):
            continue
        names.append({p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name)
    return names


def function_faults(fn, where: str) -> list[str]:
    doc = inspect.getdoc(fn)
    if not doc:
        return [f"{where}: no docstring"]
    wanted = expected_parameters(fn)
    if not wanted:
        return []
    named = documented_parameters(doc)
    if named is None:
        return [f"{where}: no Args section for {wanted}"]
    faults = [f"{where}: {p} not explained" for p in wanted if p not in named]
    faults += [f"{where}: explains {p}, which it does not take" for p in named if p not in wanted]
    return faults


def own(cls, value) -> bool:
    fn = value.__func__ if isinstance(value, (classmethod, staticmethod)) else value
    fn = fn.fget if isinstance(fn, property) else fn
    qualname = getattr(fn, "__qualname__", "")
    return isinstance(qualname, str) and qualname.startswith(cls.__qualname__ + ".")


def class_faults(cls, where: str) -> list[str]:
    faults = [] if cls.__dict__.get("__doc__") else [f"{where}: no docstring"]
    if isinstance(cls, enum.EnumMeta):
        return faults
    fields = cls.__dict__.get("__pydantic_fields__") if hasattr(cls, "__pydantic_decorators__") else None
    hooks = set()
    if fields is not None:
        # The constructor is pydantic's: its parameters are the fields this class declares.
        for name in cls.__dict__.get("__annotations__", {}):
            if name in fields and not fields[name].description:
                faults.append(f"{where}: field {name} has no description")
        decorators = cls.__pydantic_decorators__
        for kind in ("validators", "field_validators", "root_validators", "field_serializers",
                     "model_serializers", "model_validators", "computed_fields"):
            hooks |= set(getattr(decorators, kind, {}))
    for name, value in list(cls.__dict__.items()):
        if (name.startswith("_") and name != "__init__") or name in hooks or not own(cls, value):
            continue
        if isinstance(value, property):
            if not inspect.getdoc(value.fget):
                faults.append(f"{where}.{name}: property without a docstring")
            continue
        fn = value.__func__ if isinstance(value, (classmethod, staticmethod)) else value
        if callable(fn) and not inspect.isclass(fn):
            faults += function_faults(fn, f"{where}.{name}")
    return faults


def public_modules() -> list[str]:
    return [name for name, _ in stubgen.public_modules() if not any(p.startswith("_") for p in name.split("."))]


def module_faults(name: str) -> list[str]:
    module = importlib.import_module(name)
    faults = []
    # A snapshot: what the checks run (a collection, say) may add to the namespace meanwhile.
    for attr, value in list(vars(module).items()):
        if attr.startswith("_") or getattr(value, "__module__", None) != name:
            continue
        if getattr(value, "__qualname__", None) != attr:
            continue  # bound here under another name, or not defined here
        where = f"{name}.{attr}"
        if inspect.isclass(value):
            faults += class_faults(value, where)
        elif callable(value):
            faults += function_faults(value, where)
    return faults


MODULES = public_modules()


@pytest.mark.parametrize("name", MODULES)
def test_every_parameter_is_explained(name):
    faults = module_faults(name)
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize(
    "doc, names",
    [
        ("Summary.", None),
        ("Summary.\n\nArgs:\n    query: The text.\n    top_k: How many;\n        more text.\n    **kwargs: Passed on.\n\n"
         "Returns:\n    x: not a parameter.", ["query", "top_k", "**kwargs"]),
        ("Args:\n    *items: Extra.\nRaises:\n    ValueError: bad.", ["*items"]),
    ],
)
def test_the_args_section_is_read_as_written(doc, names):
    assert documented_parameters(doc) == names


def test_a_stale_or_missing_entry_is_a_fault():
    def search(query, top_k=None, **kwargs):
        """Search.

        Args:
            query: The text.
            limit: Renamed since.
        """

    assert function_faults(search, "search") == [
        "search: top_k not explained",
        "search: **kwargs not explained",
        "search: explains limit, which it does not take",
    ]


def test_help_on_a_class_shows_its_constructor_parameters():
    import pydoc

    from vexo_retrieval.retriever.vector_retriever_v2 import VectorRetriever

    text = pydoc.render_doc(VectorRetriever, renderer=pydoc.plaintext)
    assert "data_store: The store searched" in text and "top_k: The most chunks to return" in text
