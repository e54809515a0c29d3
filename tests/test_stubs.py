"""The .pyi stubs: shipped from stubs/ and installed with the package, and the same as the generator writes from the module as built."""

from __future__ import annotations

import os
import subprocess
import sys
import sysconfig
import types
import typing
from pathlib import Path

import pytest

import stubgen

REPO = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """The stubs of the module under test, written by the generator in an interpreter of its own."""
    out = tmp_path_factory.mktemp("stubs")
    proc = subprocess.run(
        [sys.executable, str(REPO / "scripts" / "stubgen.py"), "--out", str(out)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    return out


def stub_files(root: Path, suffix: str = "") -> dict[str, str]:
    return {str(p.relative_to(root)).removesuffix(suffix): p.read_text() for p in sorted(root.rglob("*.pyi" + suffix))}


def test_the_reference_holds_the_public_surface(generated):
    ours = stub_files(generated)
    diffs = stubgen.compare({Path(name): text for name, text in ours.items()}, stubgen.REFERENCE)
    assert not diffs, (
        "".join(diffs)
        + "\nThe public surface changed. If that is intended: .venv/bin/python scripts/stubgen.py --update-reference"
    )


def test_every_module_of_the_package_has_its_stub(generated):
    ours = set(stub_files(generated))
    assert "vexo_retrieval/__init__.pyi" in ours and "vexo_retrieval/retriever/hierarchical_retriever.pyi" in ours
    assert (generated / "vexo_retrieval" / "py.typed").exists()
    # Private modules too, since public ones re-export from them; the test probes are no part of the package.
    assert "vexo_retrieval/reranker/_legacy_jina_errors.pyi" in ours
    assert not any("testing" in name for name in ours)


def test_the_installed_stubs_are_the_shipped_ones():
    installed = Path(sysconfig.get_paths()["platlib"]) / "vexo_retrieval"
    assert (installed / "py.typed").exists(), "the build installs py.typed beside the stubs"
    assert stub_files(installed) == stub_files(stubgen.REFERENCE / "vexo_retrieval"), (
        "the installed stubs differ from stubs/: after scripts/stubgen.py --update-reference, run scripts/setup"
    )


def test_a_changed_or_missing_reference_is_reported(generated, tmp_path):
    stubs = {Path(name): text for name, text in stub_files(generated).items()}
    stubgen.write(stubs, tmp_path, prune=True)
    assert stubgen.compare(stubs, tmp_path) == []
    changed = tmp_path / "vexo_retrieval" / "constants.pyi"
    changed.write_text(changed.read_text() + "EXTRA: int\n")
    gone = tmp_path / "vexo_retrieval" / "schema" / "media_utils.pyi"
    gone.unlink()
    (tmp_path / "vexo_retrieval" / "py.typed").unlink()
    (tmp_path / "vexo_retrieval" / "removed.pyi").write_text("GONE: int\n")
    diffs = "".join(stubgen.compare(stubs, tmp_path))
    for shown in ["-EXTRA: int", "reference/vexo_retrieval/schema/media_utils.pyi", "reference/vexo_retrieval/removed.pyi",
                  "py.typed"]:
        assert shown in diffs, shown
    # Rewriting restores them and drops the stub of a module that is gone.
    stubgen.write(stubs, tmp_path, prune=True)
    assert stubgen.compare(stubs, tmp_path) == [] and not (tmp_path / "vexo_retrieval" / "removed.pyi").exists()


def test_optional_packages_are_refused_while_generating():
    blocker = stubgen.BlockOptional()
    for name in ("lightrag", "llama_index.core", "graphiti_core", "cohere", "FlagEmbedding.x"):
        with pytest.raises(ImportError, match="optional"):
            blocker.find_spec(name)
    assert blocker.find_spec("pydantic") is None


SOURCE = '''
"""A module written the way the generator meets them."""
from typing import Any
from vexo_core.schema import Chunk

LIMIT = 3
NAMES = ["a", "b"]

def plain(a, b=2, *args, c, d=[1], e="x" * 50, **kwargs): ...

async def typed(query: "str | None" = None, *, chunks: "list[Chunk]", other: "Missing[int]") -> "Missing": ...

def later(model: "BasePydanticVectorStore") -> "dict[str, Any]": ...

class Holder:
    """Holds."""
    size: "int"
    label = "x"
    def get(self, key: "str") -> "Chunk | None": ...
'''


@pytest.fixture
def written(capsys):
    module = types.ModuleType("stub_probe")
    exec(compile(SOURCE, "stub_probe", "exec"), module.__dict__)
    sys.modules["stub_probe"] = module
    try:
        records = [("Chunk", "vexo_core.schema", False), ("BasePydanticVectorStore", "llama_index.core.vector_stores", True)]
        text = stubgen.ModuleStub(module, records).render()
    finally:
        del sys.modules["stub_probe"]
    return text, capsys.readouterr().err


@pytest.mark.parametrize(
    "line",
    [
        # Unannotated parameters stay unannotated; a simple default is written as it
        # is (hovers show it), any other as `...`.
        "def plain(a, b=2, *args, c, d=..., e=..., **kwargs): ...",
        # A name bound nowhere becomes Any, with a warning.
        "async def typed(query: str | None = None, *, chunks: list[Chunk], other: Any) -> Any: ...",
        # A name imported only for typing (an optional package) is imported by the stub.
        "def later(model: BasePydanticVectorStore) -> dict[str, Any]: ...",
        "from llama_index.core.vector_stores import BasePydanticVectorStore",
        # What the module imports is not its name: imported plainly, not `X as X`.
        "from vexo_core.schema import Chunk",
        "from typing import Any, ClassVar",
        "LIMIT: int",
        "NAMES: list[str]",
        "    size: int",
        "    label: ClassVar[str]",
        "    def get(self, key: str) -> Chunk | None: ...",
    ],
)
def test_what_the_generator_writes(written, line):
    text, _ = written
    assert line in text.splitlines(), text


def test_unknown_names_are_reported(written):
    _, warnings = written
    assert "'Missing' is bound nowhere" in warnings and "typed" in warnings


def test_modules_record_where_their_imports_come_from():
    import vexo_testing

    assert vexo_testing.recorded_imports("vexo_testing") == [
        ("Literal", "typing", False),
        ("ValidationInfo", "pydantic", False),
        ("ValidatorFunctionWrapHandler", "pydantic", False),
        ("BasePydanticVectorStore", "llama_index.core.vector_stores", True),
    ]
    # A name recorded for typing is neither imported nor bound (in a fresh
    # interpreter: other tests here may have loaded the package themselves).
    assert not hasattr(vexo_testing, "BasePydanticVectorStore")
    fresh = subprocess.run(
        [sys.executable, "-c", "import sys, vexo_testing; vexo_testing.recorded_imports('vexo_testing'); "
         "print('llama_index' in sys.modules)"],
        capture_output=True, text=True, timeout=120,
    )
    assert fresh.stdout.strip() == "False", fresh.stderr
    assert vexo_testing.recorded_imports("no.such.module") == []
    import vexo_retrieval.retriever.hierarchical_retriever  # noqa: F401  (its init records them)

    finder = stubgen.finder()
    assert ("Chunk", "vexo_core.schema", False) in finder._imports("vexo_retrieval.retriever.hierarchical_retriever")
    with pytest.raises(UnicodeEncodeError):  # a name no module can have
        finder._imports("vexo_retrieval.\ud800")
    assert dict(finder._module_names())["vexo_retrieval.retriever"] is True


def test_models_are_written_as_fields_and_class_methods():
    import vexo_testing

    text = stubgen.ModuleStub(vexo_testing, vexo_testing.recorded_imports("vexo_testing")).render()
    for line in [
        "from llama_index.core.vector_stores import BasePydanticVectorStore",
        "from pydantic import BaseModel, Field, ValidationInfo, ValidatorFunctionWrapHandler",
        "class Request(BaseModel):",
        "    query: str",
        '    """What to search for"""',  # a field's description, shown where the field is hovered
        "    kind: Literal['vector', 'fulltext'] = ...",
        "    top_k: int | None = Field(default=..., alias='topK')",
        "    def check_top_k(cls, value: int | None, info: ValidationInfo) -> int | None: ...",
        "    def points_need_vector(self) -> Request: ...",
        "class Mode(StrEnum):",
        "    FAST = 'fast'",
        "    def bind(self, a, b=2, *args, c, d=4, **kwargs): ...",
        "    async def run(self, value: list[str], *, flag: bool = False) -> list[int]: ...",
    ]:
        assert line in text.splitlines(), line


def render(name: str, build, records=()) -> list[str]:
    """The stub of a module that `build(module)` fills, as the generator writes it."""
    module = types.ModuleType(name)
    sys.modules[name] = module
    try:
        build(module)
        return stubgen.ModuleStub(module, list(records)).render().splitlines()
    finally:
        del sys.modules[name]


def place(module, *classes) -> None:
    """Puts classes made in a test's body into module, as if the module had defined them."""
    for cls in classes:
        cls.__module__, cls.__qualname__ = module.__name__, cls.__name__
        setattr(module, cls.__name__, cls)


def test_data_classes_are_written_with_their_decorator_and_fields():
    import dataclasses

    def build(module):
        record = dataclasses.make_dataclass("Record", [("text", "str"), ("items", "list[str]")], module="stub_records")
        record.__doc__ = "A record."
        module.Record = record

    text = render("stub_records", build)
    at = text.index("class Record:")
    assert text[at - 1] == "@dataclass" and "from dataclasses import dataclass" in text
    assert text[at + 1 : at + 4] == ['    """A record."""', "    text: str", "    items: list[str]"]
    # The methods the decorator writes are left to the checker.
    assert not any("def __init__" in line or "def __eq__" in line for line in text)


def test_module_annotations_are_the_declared_types():
    module = types.ModuleType("stub_constants")
    module.__annotations__ = {"LIMIT": "Final", "NAME": "Final[str]", "Pair": "TypeAlias", "TIMEOUT": "float | None"}
    module.LIMIT, module.NAME, module.Pair, module.TIMEOUT, module.PLAIN = 5, "x", tuple[int, str], None, {"a": 1}
    module.Final, module.TypeAlias = typing.Final, typing.TypeAlias  # bound as the module's annotations need
    text = stubgen.ModuleStub(module, []).render().splitlines()
    for line in ["LIMIT: Final = 5", "NAME: Final[str] = 'x'", "Pair: TypeAlias = tuple[int, str]", "TIMEOUT: float | None",
                 "PLAIN: dict[str, int]"]:
        assert line in text, text


def test_helper_names_never_clash_with_the_module_imports():
    import collections.abc
    import vexo_core.utils.imports

    def build(module):
        # The module imports Callable from typing, and binds a `deprecated` of another library.
        module.Callable, module.deprecated = typing.Callable, vexo_core.utils.imports.deprecated

        def old(fn): ...

        old.__annotations__ = {"fn": collections.abc.Callable[[int], str], "return": None}  # type objects, not text
        old.__module__, old.__qualname__, old.__deprecated__ = module.__name__, "old", "old is deprecated; use new."
        module.old = old

    text = render("stub_helpers", build, [("Callable", "typing", False), ("deprecated", "vexo_core.utils.imports", False)])
    # typing's Callable is reused rather than collections.abc's imported beside it ...
    assert "from typing import Callable" in text and not any("collections.abc" in line for line in text), text
    assert "def old(fn: Callable[[int], str]) -> None: ..." in text
    # ... but the module's own `deprecated` is another object: warnings' is written qualified.
    assert "@warnings.deprecated('old is deprecated; use new.')" in text and "import warnings" in text


def test_deprecation_markers_are_written_for_what_carries_its_own():
    def build(module):
        class Old:
            """Old."""

            __deprecated__ = "Old is deprecated; use New."

        class Older(Old):
            """Inherits the attribute, not the marker."""

        place(module, Old, Older)

    text = render("stub_deprecated", build)
    assert text[text.index("class Old:") - 1] == "@deprecated('Old is deprecated; use New.')"
    assert "from warnings import deprecated" in text
    assert text[text.index("class Older(Old):") - 1] != "@deprecated('Old is deprecated; use New.')"
    assert not any("__deprecated__" in line for line in text)


def test_abstract_methods_left_open_are_declared_again_with_the_bound_types():
    def build(module):
        T = typing.TypeVar("T")

        class Base(typing.Generic[T]):
            """Base."""

            @__import__("abc").abstractmethod
            async def run(self, query: "str | None" = None) -> "T": ...

        class Child(Base[list[int]]):
            """Leaves run open, and is no ABCMeta."""

        module.T = T
        place(module, Base, Child)
        Base.run.__qualname__ = "Base.run"

    text = render("stub_abstract", build)
    at = text.index("class Child(Base[list[int]]):")
    assert text[at + 1 :] == [
        '    """Leaves run open, and is no ABCMeta."""',
        "    @abstractmethod",
        "    async def run(self, query: str | None = None) -> list[int]: ...",
    ]
    assert not any("type: ignore" in line for line in text)


def stub_trees(root: Path):
    import ast

    for path in sorted(root.rglob("*.pyi")):
        yield str(path.relative_to(root)), ast.parse(path.read_text())


def test_stubs_export_only_their_own_names_and_import_each_once(generated):
    """`import X as X` would offer a module's helpers (Any, deque, ...) as its names."""
    import ast

    for name, tree in stub_trees(generated):
        bound: list[str] = []
        for node in tree.body:
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                for alias in node.names:
                    assert alias.asname is None or alias.asname != alias.name, f"{name}: re-exports {alias.name}"
                    bound.append(alias.asname or alias.name)
        assert len(bound) == len(set(bound)), f"{name} imports a name twice: {sorted(bound)}"
        assert "type: ignore" not in (generated / name).read_text(), name


def test_every_public_class_and_function_of_a_stub_has_its_docstring(generated):
    import ast

    missing = []
    for name, tree in stub_trees(generated):
        for node in tree.body:
            if not isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) or node.name.startswith("_"):
                continue
            if ast.get_docstring(node) is None:
                missing.append(f"{name}: {node.name}")
            for member in node.body if isinstance(node, ast.ClassDef) else []:
                if not isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)) or member.name.startswith("_"):
                    continue
                if any(ast.unparse(d).endswith(".setter") for d in member.decorator_list):
                    continue  # a property's docstring is its getter's
                if ast.get_docstring(member) is None:
                    missing.append(f"{name}: {node.name}.{member.name}")
    assert not missing, missing


@pytest.mark.parametrize(
    "stub, name",
    [
        ("vexo_retrieval/schema/media_utils.pyi", "get_media_metadata"),
        ("vexo_retrieval/schema/media_utils.pyi", "get_image_metadata"),
        ("vexo_retrieval/reranker/similarity_based_reranker.pyi", "SimilarityBasedReranker"),
        ("vexo_retrieval/reranker/_legacy_jina_errors.pyi", "JinaAPIError"),
        ("vexo_retrieval/reranker/_legacy_jina_errors.pyi", "JinaServerError"),
        ("vexo_retrieval/reranker/_legacy_jina_errors.pyi", "JinaClientError"),
        ("vexo_retrieval/retriever/sql_retriever/sql_retriever.pyi", "BaseSQLRetriever"),
        ("vexo_retrieval/retriever/sql_retriever/basic_sql_retriever.pyi", "BasicSQLRetriever"),
        ("vexo_retrieval/retriever/sql_retriever/basic_sql_retriever.pyi", "BasicSQLRetriever.__init__"),
    ],
)
def test_deprecated_names_are_marked_for_checkers(generated, stub, name):
    import ast

    tree = ast.parse((generated / stub).read_text())
    node = tree
    for part in name.split("."):
        node = next(n for n in node.body if getattr(n, "name", None) == part)
    marks = [ast.unparse(d) for d in node.decorator_list]
    assert any(m.startswith(("deprecated(", "warnings.deprecated(")) for m in marks), marks


def test_each_overload_declaration_shows_the_docstring(generated):
    import ast

    tree = ast.parse((generated / "vexo_retrieval/utils/fusion.pyi").read_text())
    overloads = [n for n in tree.body if getattr(n, "name", None) == "resolve_fusion_fn"]
    assert len(overloads) == 2
    assert all("Args:\n    fn:" in ast.get_docstring(n) for n in overloads)


@pytest.mark.no_extension_code
def test_type_checkers_see_every_exported_symbol_typed_and_documented(tmp_path):
    """pyright's report on the installed package: no unknown type, no missing docstring."""
    import json
    import shutil

    pyright = shutil.which("pyright", path=str(Path(sys.executable).parent))
    if pyright is None:
        pytest.skip("pyright is not installed in this environment")
    proc = subprocess.run(
        [pyright, "--verifytypes", "vexo_retrieval", "--ignoreexternal", "--outputjson"],
        capture_output=True, text=True, timeout=600, cwd=tmp_path,
        # pyright looks the package up through the first python on PATH: this interpreter's.
        env={**os.environ, "PATH": os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])},
    )
    try:
        report = json.loads(proc.stdout)["typeCompleteness"]
    except (ValueError, KeyError):
        pytest.skip(f"pyright did not run here: {proc.stderr[-500:]}")
    unknown = [s["name"] for s in report["symbols"] if any(d["severity"] == "error" for d in s.get("diagnostics", []))]
    assert report["exportedSymbolCounts"]["withKnownType"] > 0, report.get("packageRootDirectory")
    assert not unknown and report["completenessScore"] == 1, unknown
    assert report["missingFunctionDocStringCount"] == 0 and report["missingClassDocStringCount"] == 0


def test_runtime_checkable_protocols_are_marked_for_checkers():
    def build(module):
        @typing.runtime_checkable
        class Checked(typing.Protocol):
            """Checked."""

            @property
            def id(self) -> str: ...

        class Plain(typing.Protocol):
            """Plain."""

            def run(self) -> None: ...

        class Derived(Checked, typing.Protocol):
            """Derived from a checkable one, but not marked itself."""

        place(module, Checked, Plain, Derived)

    text = render("stub_protocols", build)
    assert text[text.index("class Checked(Protocol):") - 1] == "@runtime_checkable"
    assert "from typing import Protocol, runtime_checkable" in text
    assert text[text.index("class Plain(Protocol):") - 1] != "@runtime_checkable"
    assert text[text.index("class Derived(Checked, Protocol):") - 1] != "@runtime_checkable"


ACCEPTING = '''
"""Declarations whose code takes more than they say."""
import enum
from typing import Literal, overload
from pydantic import BaseModel, Field

class Mode(enum.StrEnum):
    FAST = "fast"
    SLOW = "slow"

class Level(enum.IntEnum):
    LOW = 1

def pick(a, b): ...

def made():
    def inner(a, b): ...
    return inner

def run(mode: "Mode" = Mode.FAST, maybe: "Mode | None" = None, modes: "list[Mode]" = [], either: "Mode | str" = "fast",
        level: "Level" = Level.LOW, sep: "str" = "\\n", chosen: "object" = pick, closure: "object" = made()) -> "Mode": ...

@overload
async def fetch(query: "str", *, flag: "Literal[True]") -> "int": ...
@overload
async def fetch(query: "str", *, flag: "Literal[False]" = ...) -> "str": ...
async def fetch(query, *, flag=False): ...

@overload
def other(value: "int", flag: "Literal[True]" = ...) -> "int": ...
@overload
def other(value: "str", flag: "bool" = ...) -> "str": ...
def other(value, flag=False): ...

class Rule(BaseModel):
    """A rule.

    More about it.
    """
    mode: Mode = Field(description="How it runs.")
    limit: int = Field(default=3, description="How many.")
    kinds: list[Mode] = Field(default_factory=list, description="Kinds.")

class Plain(BaseModel):
    """Nothing to take more of."""
    size: int = Field(default=1, description="Size.")

class Aliased(BaseModel):
    """Named otherwise on input."""
    mode: Mode = Field(alias="m", description="How.")
'''


def render_accepting() -> list[str]:
    return render("stub_accepting", lambda module: exec(compile(ACCEPTING, "stub_accepting", "exec"), module.__dict__))


@pytest.mark.parametrize(
    "line",
    [
        # A string enumeration's parameter takes the members' values; a default member, a module
        # function and a string with a line feed are written as they are; a closure cannot be named.
        "def run(",
        "    mode: Mode | Literal['fast', 'slow'] = Mode.FAST,",
        "    maybe: Mode | Literal['fast', 'slow'] | None = None,",
        # In a list (invariant) a wider item type would refuse the caller's list of members.
        "    modes: list[Mode] = ...,",
        "    either: Mode | str = 'fast',",
        "    level: Level = Level.LOW,",
        "    sep: str = '\\n',",
        "    chosen: object = pick,",
        "    closure: object = ...,",
        # The return type states what comes back: no values there.
        ") -> Mode: ...",
        # An overload's `...` shows the implementation's default; a Literal[True]/Literal[False]
        # pair is followed by a plain bool that gives either result.
        "async def fetch(query: str, *, flag: Literal[True]) -> int: ...",
        "async def fetch(query: str, *, flag: Literal[False] = False) -> str: ...",
        "async def fetch(query: str, *, flag: bool = False) -> int | str: ...",
        # A default the overload's Literal does not take stays `...`; overloads that differ in more
        # than the flag get no third.
        "def other(value: int, flag: Literal[True] = ...) -> int: ...",
        "def other(value: str, flag: bool = False) -> str: ...",
        # A model with an enumeration's field: a constructor that takes the values, its fields read as declared.
        "    mode: Mode",
        "    def __init__(self, *, mode: Mode | Literal['fast', 'slow'], limit: int = 3, kinds: list[Mode] = ...) -> None:",
        '        """A rule.',
        "            mode: How it runs.",
    ],
)
def test_what_the_code_takes_is_what_the_stub_takes(line):
    assert line in render_accepting()


def test_overloads_keep_their_order_with_the_bool_one_after_its_pair():
    text = render_accepting()
    fetches = [line for line in text if line.startswith("async def fetch(")]
    assert [line.split("flag: ")[1].split(" ")[0] for line in fetches] == ["Literal[True])", "Literal[False]", "bool"]
    assert sum(line.startswith("def other(") for line in text) == 2


def test_models_get_a_constructor_only_where_a_field_takes_more():
    text = render_accepting()
    classes = {line: i for i, line in enumerate(text) if line.startswith("class ")}
    inits = [i for i, line in enumerate(text) if line.strip().startswith("def __init__")]
    owners = [max((line for line, at in classes.items() if at < i), key=classes.get) for i in inits]
    # Not Plain (nothing to take more of) nor Aliased (the constructor's names would be pydantic's).
    assert owners == ["class Rule(BaseModel):"], owners


def test_a_widening_applies_where_it_says_and_refuses_a_changed_declaration(monkeypatch):
    monkeypatch.setattr(stubgen, "WIDENED", [
        stubgen.Widening("stub_accepting", "run(modes)", "list[Mode]", "Sequence[Mode]", (("Sequence", "collections.abc"),)),
    ])
    monkeypatch.setattr(stubgen, "USED_WIDENINGS", set())
    text = render_accepting()
    assert "    modes: Sequence[Mode] = ...," in text and "from collections.abc import Sequence" in text
    stubgen.check_widenings_used()

    monkeypatch.setattr(stubgen, "WIDENED", [stubgen.Widening("stub_accepting", "run(modes)", "list[int]", "Sequence[int]")])
    with pytest.raises(SystemExit, match="now declared 'list\\[Mode\\]'"):
        render_accepting()
    # An entry that matched nothing is reported as stale.
    monkeypatch.setattr(stubgen, "WIDENED", [stubgen.Widening("stub_accepting", "gone(x)", "int", "float")])
    monkeypatch.setattr(stubgen, "USED_WIDENINGS", set())
    render_accepting()
    with pytest.raises(SystemExit, match="gone"):
        stubgen.check_widenings_used()


def test_defaults_are_written_wherever_a_stub_can_spell_them(generated):
    """`...` stays only for what a stub cannot spell: the merging processor's default mergers are
    closures (concatenate("-"), merge_overlapping_strings("\\n"))."""
    import ast

    unspelled = []
    for name, tree in stub_trees(generated):
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                args = node.args
                pairs = list(zip(args.args[len(args.args) - len(args.defaults):], args.defaults))
                pairs += [(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None]
                unspelled += [f"{node.name}({a.arg})" for a, d in pairs
                              if isinstance(d, ast.Constant) and d.value is Ellipsis]
    assert sorted(unspelled) == ["__init__(content_merger_func)", "__init__(id_merger_func)"], unspelled


USER_CODE = REPO / "tests" / "typed_user_code.py"


@pytest.mark.no_extension_code
def test_user_code_passes_strict_type_checks(tmp_path):
    """Correct application code, checked as a user's project would: no configuration of ours."""
    import json
    import shutil

    sample = tmp_path / USER_CODE.name
    shutil.copy(USER_CODE, sample)
    # Only the internals of other packages in this environment (optional ones and the
    # benchmarks' peers) are left unread: followed cold, they take a minute.
    unread = ["torch", "transformers", "sentence_transformers", "peft", "accelerate", "datasets", "FlagEmbedding",
              "llama_index", "cohere", "langsmith", "langchain_core", "sqlalchemy"]
    (tmp_path / "mypy.ini").write_text(
        "[mypy]\nstrict = True\n\n[mypy-" + ",".join(f"{name}.*" for name in unread) + "]\nfollow_imports = skip\n")
    mypy = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "mypy-cache"), sample.name],
        capture_output=True, text=True, timeout=600, cwd=tmp_path,
    )
    assert mypy.returncode == 0, mypy.stdout + mypy.stderr
    pyright = shutil.which("pyright", path=str(Path(sys.executable).parent))
    if pyright is None:
        pytest.skip("pyright is not installed in this environment")
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict", "include": [sample.name]}))
    proc = subprocess.run(
        [pyright, "--pythonpath", sys.executable, "--outputjson"],
        capture_output=True, text=True, timeout=600, cwd=tmp_path,
    )
    try:
        report = json.loads(proc.stdout)
    except ValueError:
        pytest.skip(f"pyright did not run here: {proc.stderr[-500:]}")
    errors = [f"{d['range']['start']['line'] + 1}: {d['message']}" for d in report["generalDiagnostics"]
              if d["severity"] == "error"]
    assert report["summary"]["filesAnalyzed"] == 1 and errors == []


def test_user_code_runs_with_the_types_a_checker_infers():
    import asyncio
    import importlib

    asyncio.run(importlib.import_module(USER_CODE.stem).main())
