#!/usr/bin/env python3
"""Writes the .pyi stubs of vexo_retrieval from the built extension.

The stubs come from the same declarations the module runs with: the
annotations our functions carry as source text, the classes with their generic
bases, the annotated class and module attributes, __all__, and the imports each
module recorded. Nothing is written by hand.

A stub exports what its module defines and the names of its __all__; what it
imports only for its own use is imported plainly (not `import X as X`), so an
editor never offers a module's helpers as its names. Docstrings, simple default
values, pydantic field descriptions (as attribute docstrings) and deprecation
markers (`__deprecated__`, as warnings.deprecated sets it) are carried over.

A checker should take what the module takes. Three rules widen what the
declarations say where they are stricter than the code: a parameter whose type
is a string enumeration also takes the members' values as plain strings (a
pydantic model with such a field gets a constructor that says so); a pair of
overloads told apart by Literal[True] and Literal[False] gets a third for a
plain bool, returning either result; and the few parameters listed in WIDENED
take what their code provably reads.

The package ships the stubs checked in under stubs/ (the reference), so that
building it never has to import the extension; the tests hold the reference to
what this script writes from the module as built.

    stubgen.py --out some/dir                         # the stubs, written elsewhere
    stubgen.py --update-reference                     # rewrite stubs/
    stubgen.py --check-reference                      # exit 1 and a diff when they differ

Optional packages are never imported: an attempt fails the generation.
"""

from __future__ import annotations

import abc
import argparse
import ast
import builtins
import collections.abc
import difflib
import enum
import fnmatch
import importlib
import importlib.abc
import inspect
import re
import sys
import types
import typing
from pathlib import Path

ROOT = "vexo_retrieval"
OPTIONAL = ("cohere", "FlagEmbedding", "graphiti_core", "lightrag", "llama_index")
REPO = Path(__file__).resolve().parent.parent
REFERENCE = REPO / "stubs"
HEADER = "# Generated from the built extension by scripts/stubgen.py; do not edit.\n"
WIDTH = 120
# What abc, typing and pydantic put into a class's namespace.
INTERNALS = {"_abc_impl", "_is_protocol", "_is_runtime_protocol"}


class Param(typing.NamedTuple):
    """One entry of a stub's parameter list: a parameter, or the bare `*` or `/`."""

    head: str  # the name, with its * or ** when it has one
    type: str | None = None
    default: str | None = None

    def render(self) -> str:
        text = self.head if self.type is None else f"{self.head}: {self.type}"
        if self.default is not None:
            text += f" = {self.default}" if self.type is not None else f"={self.default}"
        return text


class Widening(typing.NamedTuple):
    """A parameter (or the attribute that holds it) whose stub takes more than its declared type."""

    module: str  # fnmatch patterns, of the module's name and of the place:
    place: str  # "Class.method(parameter)" or "Class.attribute"
    declared: str  # the annotation as declared: a change of it must be looked at again
    written: str
    imports: tuple[tuple[str, str], ...] = ()  # (name, module) the written type needs


# Each was tried on the built module with what the stub now admits.
WIDENED = [
    # Any iterable is read once to check its items, an iterator's items are handed
    # on in a new list, and the processors read what they are given by iterating.
    Widening("vexo_retrieval.chunk_processor.chunk_processor", "BaseChunkProcessor.process_chunks(chunks)",
             "list[Chunk]", "Iterable[Chunk]", (("Iterable", "collections.abc"),)),
    # The time-out goes to aiohttp's ClientTimeout as it is: fractions of a second work.
    Widening("vexo_retrieval.reranker.*", "*Reranker.__init__(timeout)", "int", "float"),
    Widening("vexo_retrieval.reranker.*", "*Reranker.timeout", "int", "float"),
    # The children are counted with len() and iterated, and held as the caller's object.
    Widening("vexo_retrieval.retriever.ensemble_retriever_v2", "EnsembleRetriever.__init__(retrievers)",
             "list[BaseRetriever[list[FuseableT]]]", "Sequence[BaseRetriever[list[FuseableT]]]",
             (("Sequence", "collections.abc"),)),
    Widening("vexo_retrieval.retriever.ensemble_retriever_v2", "EnsembleRetriever.retrievers",
             "list[BaseRetriever[list[FuseableT]]]", "Sequence[BaseRetriever[list[FuseableT]]]",
             (("Sequence", "collections.abc"),)),
    # The extractor is called with the model's output alone; json_extractor(key) makes one
    # that reads a structured output (a dictionary), which is what it is documented for.
    Widening("vexo_retrieval.query_transformer.*", "*.__init__(extract_func)",
             "Callable[[Queries | dict[str, Queries]], Queries] | None",
             "Callable[[Queries | dict[str, Queries]], Queries] | Callable[[dict[str, Any]], Queries] | None",
             (("Any", "typing"),)),
]
USED_WIDENINGS: set[int] = set()  # the entries some module used: one that none uses is stale


class OptionalImportBlocked(ImportError):
    pass


class BlockOptional(importlib.abc.MetaPathFinder):
    """Refuses the optional packages, so that no stub depends on them being installed."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname.partition(".")[0] in OPTIONAL:
            raise OptionalImportBlocked(f"{fullname} is optional and must not be imported to build the stubs")
        return None


def finder():
    importlib.import_module(ROOT)  # installs it
    for f in sys.meta_path:
        if getattr(f, "_vexo_retrieval_finder", False):
            return f
    raise SystemExit("the vexo_retrieval module finder is not installed")


def public_modules() -> list[tuple[str, bool]]:
    # Every module of the package, private ones too: public modules re-export
    # from them (the legacy Jina errors), so their stubs must resolve.
    names = [(ROOT, True)] + [(n, bool(p)) for n, p in finder()._module_names()]
    return sorted(names)


def warn(message: str) -> None:
    print(f"stubgen: {message}", file=sys.stderr)


def is_dunder(name: str) -> bool:
    return name.startswith("__") and name.endswith("__")


def docstring(text: str | None, indent: str) -> list[str]:
    if not text:
        return []
    body = inspect.cleandoc(text).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = body.splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{body}"""']
    return [f'{indent}"""{lines[0]}'] + [f"{indent}{line}" if line else "" for line in lines[1:]] + [f'{indent}"""']


def is_str_enum(value) -> bool:
    """Whether value is an enumeration of strings with members: a plain string of a value equals its member."""
    return inspect.isclass(value) and issubclass(value, enum.Enum) and issubclass(value, str) and len(value) > 0


def union_members(tp) -> tuple:
    """The members of a union type, or the type alone."""
    if typing.get_origin(tp) in (typing.Union, types.UnionType):
        return typing.get_args(tp)
    return (tp,)


def is_type_form(value) -> bool:
    """Whether a module-level value is a type alias (list[str], A | B, Literal[...], Callable[...])."""
    if isinstance(value, (types.GenericAlias, types.UnionType)):
        return True
    return type(value).__module__ == "typing" and typing.get_origin(value) is not None


class ModuleStub:
    def __init__(
        self, module: types.ModuleType, records: list[tuple[str, str, bool]], aliases: dict[str, str] | None = None
    ):
        self.module = module
        self.name = module.__name__
        self.globals = vars(module)
        self.records: dict[str, tuple[str, bool]] = {}
        for name, source, type_only in records:
            self.records[name] = (source, type_only)
        # A recorded name bound under another (`from source import original as name`): name -> original.
        self.aliases: dict[str, str] = dict(aliases or {})
        self.from_imports: dict[str, dict[str, str]] = {}  # source -> {bound name: original name}
        self.plain_imports: dict[str, str] = {}  # bound name -> module
        self.subst: dict[str, str] = {}  # type variable -> the type a subclass binds it to
        self.foreign: dict = {}  # the globals of a base's module, whose method the stub writes again
        self.local: set[str] = set()  # names the stub defines
        self.all = self.globals.get("__all__")

    # -- imports -----------------------------------------------------------

    def original(self, name: str) -> str:
        """The name a recorded import has in the module it comes from."""
        return self.aliases.get(name, name)

    def add_from(self, source: str, original: str, bound: str | None = None) -> None:
        bound = bound or original
        if source == self.name:
            return
        self.from_imports.setdefault(source, {})[bound] = original

    def helper(self, name: str, source: str = "typing") -> str:
        """A name the stub itself needs (Any, ClassVar, ...), imported unless bound to the same object here.

        A name the module imports already (Callable from typing where the stub
        would take collections.abc's) is used as it is, never imported twice.
        """
        wanted = getattr(importlib.import_module(source), name, None)
        if name in self.globals and not self.same(self.globals[name], wanted):
            self.plain_imports[source] = source  # the module binds another object under that name
            return f"{source}.{name}"
        if any(name in bound for bound in self.from_imports.values()):
            return name
        self.add_from(source, name)
        return name

    @staticmethod
    def same(bound, wanted) -> bool:
        """The same object, or typing's alias of a collections.abc class and that class."""
        return bound is wanted or getattr(bound, "__origin__", None) is wanted or getattr(wanted, "__origin__", None) is bound

    def locate(self, value, name: str) -> tuple[str, str] | None:
        """(module, attribute) that value can be imported from, trying where it says it lives."""
        candidates = []
        mod = getattr(value, "__module__", None)
        if isinstance(mod, str):
            # The shortest path that exports it: `pydantic`, not `pydantic.main`.
            parts = mod.split(".")
            candidates += [".".join(parts[: i + 1]) for i in range(len(parts))]
        candidates += ["typing", "collections.abc", "abc", "enum", "re"]
        for attr in dict.fromkeys([name, getattr(value, "__name__", None)]):
            if not isinstance(attr, str):
                continue
            for candidate in candidates:
                owner = sys.modules.get(candidate)
                if owner is not None and candidate != self.name and getattr(owner, attr, None) is value:
                    return candidate, attr
        return None

    def need(self, name: str) -> bool:
        """Makes `name`, used by an annotation, available in the stub. False when it cannot be."""
        if name in self.local or name in self.plain_imports:
            return True
        if any(name in bound for bound in self.from_imports.values()):
            return True
        if name in self.records:
            self.add_from(self.records[name][0], self.original(name), name)
            return True
        if name in self.globals or name in self.foreign:
            value = self.globals[name] if name in self.globals else self.foreign[name]
            if isinstance(value, types.ModuleType):
                self.plain_imports[name] = value.__name__
                return True
            found = self.locate(value, name)
            if found:
                self.add_from(found[0], found[1], name)
                return True
            return False
        return hasattr(builtins, name)

    # -- annotations -------------------------------------------------------

    def text(self, source: str, where: str, extra: dict[str, str] | None = None) -> str:
        """Annotation text as the stub writes it: every name it uses imported, unknown names as Any.

        `extra` maps names the module need not bind to the module the stub imports them from.
        """
        extra = extra or {}
        try:
            tree = ast.parse(source.strip(), mode="eval")
        except SyntaxError:
            warn(f"{self.name}: {where}: cannot parse annotation {source!r}; written as Any")
            return self.helper("Any")
        stub = self

        class Names(ast.NodeTransformer):
            def visit_Subscript(self, node):
                if isinstance(node.value, ast.Name):
                    if node.value.id == "Literal":  # its arguments are values, not names
                        if not stub.need("Literal"):
                            node.value = ast.Name(id=stub.helper("Literal"), ctx=ast.Load())
                        return node
                    if node.value.id not in extra and not stub.need(node.value.id):  # Unknown[...] as a whole
                        return self.visit(node.value)
                return self.generic_visit(node)

            def visit_Constant(self, node):
                if isinstance(node.value, str):  # a quoted forward reference inside
                    return ast.parse(stub.text(node.value, where, extra), mode="eval").body
                return node

            def visit_Name(self, node):
                if node.id in extra:
                    return ast.parse(stub.helper(node.id, extra[node.id]), mode="eval").body
                if node.id in stub.subst:
                    return ast.parse(stub.subst[node.id], mode="eval").body
                if not stub.need(node.id):
                    warn(f"{stub.name}: {where}: {node.id!r} is bound nowhere the stub can import it from; written as Any")
                    return ast.Name(id=stub.helper("Any"), ctx=ast.Load())
                return node

        return ast.unparse(Names().visit(tree))

    def annotation(self, value, where: str) -> str:
        if isinstance(value, str):
            return self.text(value, where)
        return self.format(value, where)

    def class_ref(self, cls, where: str) -> str:
        ref = self.nameable(cls)
        if ref is None:
            warn(f"{self.name}: {where}: cannot import {cls!r}; written as Any")
            return self.helper("Any")
        return ref

    def nameable(self, obj) -> str | None:
        """How the stub names a class or module-level function (imported if need be); None when it cannot."""
        if obj is type(None):
            return "None"
        if obj.__module__ == "builtins":
            return obj.__qualname__
        if obj.__module__ == self.name and obj.__qualname__.partition(".")[0] in self.globals:
            return obj.__qualname__
        for bound, value in self.globals.items():
            if value is obj and not is_dunder(bound) and self.need(bound):
                return bound
        found = self.locate(obj, obj.__name__)
        if found:
            self.add_from(found[0], found[1])
            return found[1]
        return None

    def resolve(self, name: str):
        """The object a name of the stub's annotations stands for, or None."""
        if name in self.globals:
            return self.globals[name]
        if name in self.foreign:
            return self.foreign[name]
        sources = [(self.records[name][0], self.original(name))] if name in self.records else []
        sources += [(source, bound[name]) for source, bound in self.from_imports.items() if name in bound]
        for source, original in sources:
            try:
                return getattr(importlib.import_module(source), original, None)
            except ImportError:  # an optional package: none of ours is an enumeration
                continue
        return None

    def format(self, tp, where: str) -> str:
        """A type object as source text."""
        if tp is None or tp is type(None):
            return "None"
        if tp is Ellipsis:
            return "..."
        if isinstance(tp, str):
            return self.text(tp, where)
        if isinstance(tp, typing.ForwardRef):
            return self.text(tp.__forward_arg__, where)
        if isinstance(tp, typing.TypeVar):
            return tp.__name__ if self.need(tp.__name__) else self.helper("Any")
        if tp is typing.Any:
            return self.helper("Any")
        if isinstance(tp, list):  # Callable's parameters
            return "[" + ", ".join(self.format(t, where) for t in tp) + "]"
        origin, args = typing.get_origin(tp), typing.get_args(tp)
        if origin is typing.Literal:
            return f"{self.helper('Literal')}[{', '.join(self.literal_value(a, where) for a in args)}]"
        if origin in (typing.Union, types.UnionType):
            return " | ".join(self.format(a, where) for a in args)
        if origin is typing.Annotated:
            return self.format(args[0], where)
        if origin is collections.abc.Callable:
            callable_ = self.helper("Callable", "collections.abc")
            if not args:
                return callable_
            params = "..." if args[0] is Ellipsis else self.format(list(args[:-1]) if not isinstance(args[0], list) else args[0], where)
            return f"{callable_}[{params}, {self.format(args[-1], where)}]"
        if origin is not None:
            base = self.format(origin, where) if not isinstance(origin, type) else self.class_ref(origin, where)
            if not args:
                return base
            if args == ((),):
                return f"{base}[()]"
            return f"{base}[{', '.join(self.format(a, where) for a in args)}]"
        if inspect.isclass(tp):
            return self.class_ref(tp, where)
        found = self.locate(tp, getattr(tp, "_name", None) or repr(tp))
        if found:  # a bare special form: Generic, Protocol, ClassVar, ...
            if self.globals.get(found[1]) is tp and self.need(found[1]):
                return found[1]  # as the module imports it (TypeAlias from typing_extensions, say)
            self.add_from(*found)
            return found[1]
        warn(f"{self.name}: {where}: cannot write the type {tp!r}; written as Any")
        return self.helper("Any")

    def literal_value(self, value, where: str) -> str:
        if isinstance(value, enum.Enum):
            return f"{self.class_ref(type(value), where)}.{value.name}"
        return repr(value)

    def infer(self, value, where: str) -> str:
        """The declared type of a value that carries no annotation."""
        if value is None:
            return "None"
        if isinstance(value, enum.Enum):
            return self.class_ref(type(value), where)
        if isinstance(value, (bool, int, float, complex, str, bytes)):
            return type(value).__name__
        if isinstance(value, (list, set, frozenset)):
            return f"{type(value).__name__}[{self.union(value, where)}]"
        if isinstance(value, tuple):
            if 0 < len(value) <= 4:
                return f"tuple[{', '.join(self.infer(v, where) for v in value)}]"
            return f"tuple[{self.union(value, where)}, ...]"
        if isinstance(value, dict):
            return f"dict[{self.union(value.keys(), where)}, {self.union(value.values(), where)}]"
        if isinstance(value, re.Pattern):
            return f"{self.helper('Pattern', 're')}[{type(value.pattern).__name__}]"
        if callable(value) and not inspect.isclass(value):
            return f"{self.helper('Callable', 'collections.abc')}[..., {self.helper('Any')}]"
        return self.class_ref(type(value), where)

    def union(self, values, where: str) -> str:
        kinds = list(dict.fromkeys(self.infer(v, where) for v in values))
        if not kinds or len(kinds) > 3:
            return self.helper("Any")
        return " | ".join(kinds)

    # -- definitions -------------------------------------------------------

    def signature(self, fn, where: str, implementation=None) -> tuple[list[Param], str | None]:
        """The parameters as the stub writes them, and the return annotation (None: not annotated).

        An overload declared with the default `...` shows the implementation's default, where the
        overload's type takes it.
        """
        try:
            sig = inspect.signature(fn, eval_str=False)
        except (TypeError, ValueError):
            return [Param("*args"), Param("**kwargs")], None
        try:
            own_defaults = inspect.signature(implementation).parameters if implementation is not None else {}
        except (TypeError, ValueError):
            own_defaults = {}
        raw = getattr(fn, "__annotations__", None) or {}
        parts = []
        params = list(sig.parameters.values())
        marked = False  # a bare * or *args already separates the keyword-only ones
        for i, p in enumerate(params):
            if p.kind is p.KEYWORD_ONLY and not marked:
                parts.append(Param("*"))
            marked = marked or p.kind in (p.KEYWORD_ONLY, p.VAR_POSITIONAL)
            head = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
            ann = raw.get(p.name, p.annotation)
            text = None if ann is inspect.Parameter.empty else self.parameter_type(ann, f"{where}({p.name})")
            default = None
            if p.default is not inspect.Parameter.empty:
                default = self.default(p.default)
                own = own_defaults.get(p.name)
                if p.default is Ellipsis and own is not None and own.default is not inspect.Parameter.empty:
                    written = self.default(own.default)
                    default = written if self.admits(text, written) else default
            parts.append(Param(head, text, default))
            if p.kind is p.POSITIONAL_ONLY and (i + 1 == len(params) or params[i + 1].kind is not p.POSITIONAL_ONLY):
                parts.append(Param("/"))
        ret = raw.get("return", sig.return_annotation)
        return parts, None if ret is inspect.Signature.empty else self.annotation(ret, f"{where} result")

    def parameter_type(self, ann, place: str) -> str:
        """A parameter's type as the stub writes it: the declared one, widened by WIDENED or to an
        enumeration's values."""
        text = self.annotation(ann, place)
        widening = self.widening(place, text)
        if widening is not None:
            return self.text(widening.written, place, dict(widening.imports))
        return self.with_values(text)

    def widening(self, place: str, text: str) -> Widening | None:
        """The entry of WIDENED for a parameter or attribute of this module, checked against its declared type."""
        for i, widening in enumerate(WIDENED):
            if fnmatch.fnmatchcase(self.name, widening.module) and fnmatch.fnmatchcase(place, widening.place):
                if text != widening.declared:
                    raise SystemExit(
                        f"stubgen: {self.name}: {place} is now declared {text!r}, not {widening.declared!r}: "
                        "check that its code still takes what WIDENED writes, and update the entry"
                    )
                USED_WIDENINGS.add(i)
                return widening
        return None

    def with_values(self, text: str) -> str:
        """The type with each string enumeration of its union followed by a Literal of the members' values.

        The code compares such a parameter with its members, which a plain string of a member's value
        equals; a union holding `str` takes them already. Only the top level widens: inside an invariant
        container (a list of members) a wider type would refuse what the narrower one took.
        """
        try:
            node = ast.parse(text, mode="eval").body
        except SyntaxError:
            return text
        members = []
        while isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            members.insert(0, node.right)
            node = node.left
        members.insert(0, node)
        written = [ast.unparse(m) for m in members]
        if "str" in written:
            return text
        out, widened = [], False
        for member, member_text in zip(members, written):
            out.append(member_text)
            cls = self.resolve(member.id) if isinstance(member, ast.Name) else None
            if is_str_enum(cls):
                out.append(f"{self.helper('Literal')}[{', '.join(repr(m.value) for m in cls)}]")
                widened = True
        return " | ".join(out) if widened else text

    @staticmethod
    def literal_values(type_text: str | None) -> list[str] | None:
        """The values of a `Literal[...]` type as written, or None for any other type."""
        try:
            node = ast.parse(type_text or "", mode="eval").body
        except SyntaxError:
            return None
        if not isinstance(node, ast.Subscript) or ast.unparse(node.value).rpartition(".")[2] != "Literal":
            return None
        return [ast.unparse(v) for v in (node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice])]

    def admits(self, type_text: str | None, value_text: str) -> bool:
        """Whether a default may be written for a parameter of this type: a Literal only takes its values."""
        values = self.literal_values(type_text)
        return values is None or value_text in values

    def default(self, value) -> str:
        """A default as the stub writes it (hovers show it): a simple literal as it is, an enumeration's
        member or a module-level function by its name where the stub can name it, else `...`."""
        if value is None or type(value) in (bool, int):
            return repr(value)
        if type(value) is float and value == value and value not in (float("inf"), float("-inf")):
            return repr(value)
        if type(value) is str and len(value) <= 40:
            return repr(value)
        if isinstance(value, enum.Enum):
            cls = self.nameable(type(value))
            return f"{cls}.{value.name}" if cls else "..."
        function = inspect.isfunction(value) or type(value).__name__ == "function"  # ours are of a type of their own
        if function and value.__qualname__ == value.__name__:  # not a closure or method
            return self.nameable(value) or "..."
        return "..."

    def deprecation(self, obj, indent: str) -> list[str]:
        """`@deprecated(message)` for what carries the marker of its own (not inherited from a base)."""
        message = (getattr(obj, "__dict__", None) or {}).get("__deprecated__")
        if not isinstance(message, str):
            return []
        decorator = f"{indent}@{self.helper('deprecated', 'warnings')}"
        line = f"{decorator}({message!r})"
        if len(line) <= WIDTH:
            return [line]
        return [f"{decorator}(", f"{indent}    {message!r}", f"{indent})"]

    def function(self, fn, name: str, indent: str, where: str, decorators=()) -> list[str]:
        try:
            overloads = typing.get_overloads(fn)
        except Exception:
            overloads = []
        if overloads:
            # A stub holds the typed declarations alone, not the implementation.
            shapes = [(declared, *self.signature(declared, where, fn)) for declared in overloads]
            out = []
            for declared, params, ret in self.with_bool_overloads(shapes):
                out += self.definition(declared, fn, name, indent, [*decorators, self.helper("overload")], params, ret)
            return out
        return self.definition(fn, fn, name, indent, decorators, *self.signature(fn, where))

    def flag(self, type_text: str | None) -> bool | None:
        """True for `Literal[True]`, False for `Literal[False]`, else None."""
        return {("True",): True, ("False",): False}.get(tuple(self.literal_values(type_text) or ()))

    def with_bool_overloads(self, shapes: list) -> list:
        """The overloads, each pair told apart by one parameter's Literal[True] and Literal[False]
        followed by a third for a plain bool, which returns either result.

        A checker picks an overload by the argument's declared type: a bool variable matches neither
        Literal, though the code reads the flag by its truth. The third copies the Literal[False] one
        (its default included).
        """
        after: dict[int, list] = {}
        for i, (_, first, first_ret) in enumerate(shapes):
            for j in range(i + 1, len(shapes)):
                declared, second, second_ret = shapes[j]
                if len(first) != len(second) or first_ret is None or second_ret is None:
                    continue
                differ = [k for k, (a, b) in enumerate(zip(first, second)) if a != b]
                if len(differ) != 1 or first[differ[0]].head != second[differ[0]].head:
                    continue
                k = differ[0]
                flags = (self.flag(first[k].type), self.flag(second[k].type))
                if set(flags) != {True, False}:
                    continue
                params = list(second if flags[1] is False else first)
                params[k] = params[k]._replace(type="bool")
                if any(params == other for _, other, _ in shapes):
                    continue  # declared already
                true_ret, false_ret = (first_ret, second_ret) if flags[0] else (second_ret, first_ret)
                ret = true_ret if true_ret == false_ret else f"{true_ret} | {false_ret}"
                after.setdefault(j, []).append((declared, params, ret))
        out = []
        for j, shape in enumerate(shapes):
            out += [shape] + after.get(j, [])
        return out

    def definition(self, fn, implementation, name: str, indent: str, decorators, params: list[Param],
                   ret: str | None, doc: str | None = None) -> list[str]:
        lines = [f"{indent}@{d}" for d in decorators] + self.deprecation(implementation, indent)
        if getattr(implementation, "__isabstractmethod__", False):
            lines.append(f"{indent}@{self.helper('abstractmethod', 'abc')}")
        keyword = "async def" if inspect.iscoroutinefunction(implementation) else "def"
        written = [p.render() for p in params]
        tail = f") -> {ret}:" if ret else "):"
        head = f"{indent}{keyword} {name}(" + ", ".join(written) + tail
        if len(head) > WIDTH:
            head = "\n".join([f"{indent}{keyword} {name}("] + [f"{indent}    {p}," for p in written] + [indent + tail])
        # Each overload declaration shows the implementation's docstring: a stub has nothing else to hover.
        if doc is None:
            doc = getattr(fn, "__doc__", None) or getattr(implementation, "__doc__", None)
        if doc:
            return lines + [head] + docstring(doc, indent + "    ")
        return lines + [head + " ..."]

    def member(self, cls, name: str, value, indent: str) -> list[str] | None:
        where = f"{cls.__qualname__}.{name}"
        if isinstance(value, classmethod):
            return self.function(value.__func__, name, indent, where, ["classmethod"])
        if isinstance(value, staticmethod):
            return self.function(value.__func__, name, indent, where, ["staticmethod"])
        if isinstance(value, property):
            lines = self.function(value.fget, name, indent, where, ["property"]) if value.fget else []
            if value.fset:
                lines += self.function(value.fset, name, indent, where, [f"{name}.setter"])
            return lines
        if inspect.isfunction(value) or type(value).__name__ == "function":
            return self.function(value, name, indent, where)
        if inspect.isclass(value) and value.__qualname__ == f"{cls.__qualname__}.{name}":
            return self.klass(value, name, indent)
        return None

    @staticmethod
    def own_member(cls, value) -> bool:
        """Whether a class attribute was written in the class's own body (not added by a base's machinery)."""
        fn = value.__func__ if isinstance(value, (classmethod, staticmethod)) else value
        if isinstance(fn, property):
            fn = fn.fget
        qualname = getattr(fn, "__qualname__", None)
        if callable(fn) and isinstance(qualname, str):
            return qualname.startswith(cls.__qualname__ + ".")
        return True

    def klass(self, cls, name: str, indent: str = "") -> list[str]:
        where = cls.__qualname__
        bases = [b for b in cls.__dict__.get("__orig_bases__", cls.__bases__) if b is not object]
        head = f"{indent}class {name}"
        if bases:
            head += "(" + ", ".join(self.format(b, f"{where} base") for b in bases) + ")"
        inner = indent + "    "
        body = docstring(cls.__dict__.get("__doc__"), inner)
        own = cls.__dict__
        # A data class: the decorator, which a checker reads to make the methods it
        # wrote (the only Python functions in a class body of ours), left out here.
        dataclass = "__dataclass_fields__" in own
        decorators = [f"{indent}@{self.helper('dataclass', 'dataclasses')}"] if dataclass else []
        # Without the marker a checker refuses isinstance() with a protocol the run time accepts.
        if own.get("_is_protocol") and own.get("_is_runtime_protocol"):
            decorators.append(f"{indent}@{self.helper('runtime_checkable')}")
        decorators = self.deprecation(cls, indent) + decorators
        annotations = own.get("__annotations__", {})
        fields = getattr(cls, "__pydantic_fields__", None) if hasattr(cls, "__pydantic_decorators__") else None
        done = set()
        if isinstance(cls, enum.EnumMeta):
            for member in cls:
                if member.name in own and member.name not in done:
                    body.append(f"{inner}{member.name} = {member.value!r}")
                    done.add(member.name)
        for attr, ann in annotations.items():
            text = self.annotation(ann, f"{where}.{attr}")
            widening = self.widening(f"{where}.{attr}", text)
            if widening is not None:  # the attribute holds the parameter's object as it came
                text = self.text(widening.written, f"{where}.{attr}", dict(widening.imports))
            line = f"{inner}{attr}: {text}"
            if fields is not None and attr in fields:
                info = fields[attr]
                if info.alias and info.alias != attr:
                    default = "" if info.is_required() else "default=..., "
                    line += f" = {self.helper('Field', 'pydantic')}({default}alias={info.alias!r})"
                elif not info.is_required():
                    line += " = ..."
            body.append(line)
            if fields is not None and attr in fields and fields[attr].description:
                body += docstring(fields[attr].description, inner)  # shown where the field is hovered
            done.add(attr)
        if fields is not None:
            body += self.model_init(cls, inner)
        for attr, value in own.items():
            if attr in done or attr == "__init_subclass__" and isinstance(value, classmethod) and fields is not None:
                continue
            if is_dunder(attr) and not (inspect.isfunction(value) or type(value).__name__ == "function"):
                continue
            if dataclass and is_dunder(attr) and inspect.isfunction(value):
                continue
            if isinstance(cls, enum.EnumMeta) and (attr.startswith("_") and attr.endswith("_") or attr in cls.__members__):
                continue
            if fields is not None and attr in ("model_config",):
                continue
            if attr in INTERNALS or not self.own_member(cls, value):
                continue
            lines = self.member(cls, attr, value, inner)
            if lines is None:
                if callable(value) and not isinstance(value, (str, bytes)):
                    lines = [f"{inner}{attr}: {self.infer(value, f'{where}.{attr}')}"]
                else:
                    lines = [f"{inner}{attr}: {self.helper('ClassVar')}[{self.infer(value, f'{where}.{attr}')}]"]
            body += lines
        body += self.open_abstract_methods(cls, inner)
        if not body:
            return decorators + [f"{head}: ..."]
        return decorators + [f"{head}:"] + body

    def model_init(self, cls, indent: str) -> list[str]:
        """The constructor of a pydantic model whose fields take more than their types: an enumeration's
        values, which validation turns into members.

        A checker makes a model's constructor from the field types, which state what a validated model
        holds; written here, it takes the values as well, and the fields still read as declared. Not
        for a model with aliases (the constructor's names would follow pydantic's naming rules), a root
        model, or one whose constructor is its own.
        """
        fields = cls.__pydantic_fields__
        init = inspect.getattr_static(cls, "__init__", None)
        if getattr(cls, "__pydantic_root_model__", False) or getattr(init, "__qualname__", "") != "BaseModel.__init__":
            return []
        if any(info.alias and info.alias != attr for attr, info in fields.items()):
            return []
        # Decided on the evaluated types first: writing a field's type imports what it names.
        if not any(is_str_enum(m) for info in fields.values() for m in union_members(info.annotation)):
            return []
        params, widened, described = [Param("self"), Param("*")], False, []
        saved = self.foreign
        try:
            for attr, info in fields.items():
                owner = next((c for c in cls.__mro__ if attr in c.__dict__.get("__annotations__", {})), None)
                if owner is None:
                    return []
                module = sys.modules.get(owner.__module__)
                self.foreign = vars(module) if module is not None and owner.__module__ != self.name else {}
                place = f"{cls.__qualname__}.__init__({attr})"
                declared = self.annotation(owner.__dict__["__annotations__"][attr], place)
                text = self.with_values(declared)
                widened = widened or text != declared
                default = None
                if not info.is_required():
                    default = "..." if info.default_factory is not None else self.default(info.default)
                params.append(Param(attr, text, default))
                if info.description:
                    described.append(f"    {attr}: {info.description}")
        finally:
            self.foreign = saved
        if not widened:
            return []
        if (getattr(cls, "model_config", None) or {}).get("extra") == "allow":
            params.append(Param("**data", self.helper("Any")))
        summary = inspect.cleandoc(cls.__dict__.get("__doc__") or "").partition("\n")[0]
        doc = "\n".join([summary or f"A new {cls.__name__}.", "", "Args:", *described]) if described else summary
        return self.definition(init, init, "__init__", indent, [], params, "None", doc)

    def open_abstract_methods(self, cls, indent: str) -> list[str]:
        """The abstract methods a class inherits and leaves open, declared again as they are.

        A checker wants a stub class with abstract methods, none of them its own,
        to be marked ABCMeta, which ours are not: declaring them here states the
        same (they stay abstract) without it. Type variables of the base are
        written as the types this class binds them to.
        """
        open_methods = self.inherited_open_abstract_methods(cls)
        if not open_methods:
            return []
        subst: dict[str, str] = {}
        for base in cls.__dict__.get("__orig_bases__", ()):
            origin, args = typing.get_origin(base), typing.get_args(base)
            for var, arg in zip(getattr(origin, "__parameters__", ()), args):
                subst[var.__name__] = self.format(arg, f"{cls.__qualname__} base")
        out = []
        saved, self.subst = self.subst, subst
        try:
            for name, value in open_methods:
                module = sys.modules.get(getattr(value, "__module__", None) or "")
                self.foreign = vars(module) if module else {}
                out += self.member(cls, name, value, indent) or []
        finally:
            self.subst, self.foreign = saved, {}
        return out

    @staticmethod
    def inherited_open_abstract_methods(cls) -> list[tuple[str, typing.Any]]:
        """The abstract methods a class inherits and leaves open, by name; none when it declares one
        itself or is an ABCMeta or a protocol."""
        if isinstance(cls, abc.ABCMeta) or getattr(cls, "_is_protocol", False):
            return []
        if any(getattr(v, "__isabstractmethod__", False) for v in vars(cls).values()):
            return []
        out = []
        for name in sorted(dir(cls)):
            try:
                value = inspect.getattr_static(cls, name)
            except AttributeError:
                continue
            if getattr(value, "__isabstractmethod__", False):
                out.append((name, value))
        return out

    def type_var(self, tv: typing.TypeVar, name: str) -> str:
        args = [repr(tv.__name__)]
        args += [self.format(c, name) for c in tv.__constraints__]
        if tv.__bound__ is not None:
            args.append(f"bound={self.format(tv.__bound__, name)}")
        if tv.__covariant__:
            args.append("covariant=True")
        if tv.__contravariant__:
            args.append("contravariant=True")
        return f"{name} = {self.helper('TypeVar')}({', '.join(args)})"

    # -- the module --------------------------------------------------------

    def defined_here(self, name: str, value) -> bool:
        if inspect.isclass(value) or inspect.isfunction(value) or type(value).__name__ == "function":
            return getattr(value, "__module__", None) == self.name and getattr(value, "__qualname__", None) == name
        if isinstance(value, typing.TypeVar):
            return name not in self.records and value.__name__ == name
        return False

    def render(self) -> str:
        entries = []  # (name, value, kind)
        annotations = self.globals.get("__annotations__", {}) or {}
        for name, value in list(self.globals.items()):
            if is_dunder(name):
                continue
            if isinstance(value, types.ModuleType):
                if value.__name__.startswith(self.name + "."):
                    continue  # a submodule: the stubs' own file
                entries.append((name, value, "module"))
                continue
            if name in self.records and not self.records[name][1]:
                entries.append((name, value, "import"))
            elif self.defined_here(name, value):
                entries.append((name, value, "define"))
            elif name in annotations or not (
                inspect.isclass(value) or callable(value) or is_type_form(value) or isinstance(value, typing.TypeVar)
            ):
                entries.append((name, value, "constant"))
            elif is_type_form(value):
                entries.append((name, value, "alias"))
            else:
                entries.append((name, value, "import"))
        self.local = {name for name, _, kind in entries if kind in ("define", "constant", "alias")}

        body: list[str] = []
        for name, value, kind in entries:
            if kind == "module":
                self.plain_imports[name] = value.__name__
            elif kind == "import":
                found = (self.records[name][0], self.original(name)) if name in self.records else self.locate(value, name)
                if found is None:
                    warn(f"{self.name}: cannot tell where {name} comes from; declared by its type")
                    self.local.add(name)
                    body.append(f"{name}: {self.infer(value, name)}")
                    continue
                self.add_from(found[0], found[1], name)
        for name, (source, type_only) in self.records.items():
            if type_only:
                self.add_from(source, self.original(name), name)
        for name, value, kind in entries:
            if kind == "define":
                if isinstance(value, typing.TypeVar):
                    body.append(self.type_var(value, name))
                elif inspect.isclass(value):
                    body += ["", ""] + self.klass(value, name) + ["", ""]
                else:
                    body += [""] + self.function(value, name, "", name)
            elif kind == "alias":
                body.append(f"{name}: {self.helper('TypeAlias')} = {self.format(value, name)}")
            elif kind == "constant":
                ann = annotations.get(name)
                if ann is None:
                    body.append(f"{name}: {self.infer(value, name)}")
                else:
                    text = self.annotation(ann, name)
                    simple = isinstance(value, (bool, int, float, str, bytes)) or value is None
                    if text.rpartition(".")[2] == "TypeAlias" and is_type_form(value):
                        body.append(f"{name}: {text} = {self.format(value, name)}")
                    elif text.split("[")[0].rpartition(".")[2] == "Final" and simple:
                        body.append(f"{name}: {text} = {value!r}")  # a checker reads the literal
                    else:
                        body.append(f"{name}: {text}")

        out = [HEADER.rstrip()] + docstring(self.module.__doc__, "") + [""]
        for name, mod in sorted(self.plain_imports.items()):
            out.append(f"import {mod}" if name == mod else f"import {mod} as {name}")
        for source in sorted(self.from_imports):
            names = []
            # By the name imported, so that an alias stands where its original would.
            for bound, original in sorted(self.from_imports[source].items(), key=lambda e: (e[1], e[0])):
                names.append(bound if bound == original else f"{original} as {bound}")
            line = f"from {source} import {', '.join(names)}"
            if len(line) > WIDTH:
                line = "\n".join([f"from {source} import ("] + [f"    {n}," for n in names] + [")"])
            out.append(line)
        if isinstance(self.all, (list, tuple)):
            line = "__all__ = [" + ", ".join(repr(n) for n in self.all) + "]"
            if len(line) > WIDTH:
                line = "\n".join(["__all__ = ["] + [f"    {n!r}," for n in self.all] + ["]"])
            out += ["", line]
        text = "\n".join(out + [""] + body)
        text = re.sub(r"\n{3,}", "\n\n\n", text).strip() + "\n"
        return text


def stub_path(name: str, is_package: bool) -> Path:
    parts = name.split(".")
    return Path(*parts, "__init__.pyi") if is_package else Path(*parts[:-1], parts[-1] + ".pyi")


def generate() -> dict[Path, str]:
    sys.meta_path.insert(0, BlockOptional())
    importlib.import_module(ROOT)
    out = {}
    for name, is_package in public_modules():
        try:
            module = importlib.import_module(name)
        except OptionalImportBlocked as e:
            raise SystemExit(f"stubgen: importing {name} needs an optional package: {e}") from None
        out[stub_path(name, is_package)] = ModuleStub(module, finder()._imports(name), finder()._aliases(name)).render()
    check_widenings_used()
    return out


def check_widenings_used() -> None:
    """Fails when an entry of WIDENED matched nothing: what it widened was renamed or removed."""
    stale = [f"{w.module}: {w.place}" for i, w in enumerate(WIDENED) if i not in USED_WIDENINGS]
    if stale:
        raise SystemExit(f"stubgen: WIDENED names what no module declares: {stale}")


def write(stubs: dict[Path, str], dest: Path, prune: bool = False) -> None:
    """Writes the stubs and py.typed under dest; with prune, drops the stubs of modules that are gone."""
    for path, text in stubs.items():
        target = dest / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if not target.exists() or target.read_text() != text:
            target.write_text(text)
    (dest / ROOT / "py.typed").write_text("")
    if prune:
        keep = {dest / p for p in stubs}
        for old in dest.rglob("*.pyi"):
            if old not in keep:
                old.unlink()


def compare(stubs: dict[Path, str], dest: Path) -> list[str]:
    """Unified diffs between the generated stubs and the files under dest."""
    diffs = []
    existing = {p.relative_to(dest) for p in dest.rglob("*.pyi")} if dest.exists() else set()
    for path in sorted(existing | set(stubs)):
        old = (dest / path).read_text().splitlines(keepends=True) if path in existing else []
        new = stubs.get(path, "").splitlines(keepends=True)
        if old != new:
            diffs.append("".join(difflib.unified_diff(old, new, f"reference/{path}", f"generated/{path}")))
    if not (dest / ROOT / "py.typed").exists():
        diffs.append(f"reference/{ROOT}/py.typed is missing\n")
    return diffs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, help="write the stubs (and py.typed) under this directory")
    parser.add_argument("--update-reference", action="store_true", help=f"rewrite {REFERENCE.relative_to(REPO)}")
    parser.add_argument("--check-reference", action="store_true", help="compare with the reference; exit 1 on a change")
    args = parser.parse_args()
    stubs = generate()
    if args.out:
        write(stubs, args.out)
    if args.update_reference:
        write(stubs, REFERENCE, prune=True)
    if args.check_reference:
        diffs = compare(stubs, REFERENCE)
        if diffs:
            sys.stdout.write("".join(diffs))
            print("\nThe public surface changed. If that is intended, run: .venv/bin/python scripts/stubgen.py --update-reference")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
