"""The .pyi stubs: shipped from stubs/ and installed with the package, and the same as the generator writes from the module as built."""

from __future__ import annotations

import subprocess
import sys
import sysconfig
import types
import typing
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "scripts"))

import stubgen  # noqa: E402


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
    assert stub_files(installed) == stub_files(stubgen.REFERENCE / "vexo_retrieval")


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

def plain(a, b=2, *args, c, **kwargs): ...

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
        # Unannotated parameters stay unannotated; defaults are never written out.
        "def plain(a, b=..., *args, c, **kwargs): ...",
        # A name bound nowhere becomes Any, with a warning.
        "async def typed(query: str | None = ..., *, chunks: list[Chunk], other: Any) -> Any: ...",
        # A name imported only for typing (an optional package) is imported by the stub.
        "def later(model: BasePydanticVectorStore) -> dict[str, Any]: ...",
        "from llama_index.core.vector_stores import BasePydanticVectorStore",
        "from vexo_core.schema import Chunk as Chunk",
        "from typing import Any as Any, ClassVar",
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
    assert dict(finder._module_names())["vexo_retrieval.retriever"] is True


def test_models_are_written_as_fields_and_class_methods():
    import vexo_testing

    text = stubgen.ModuleStub(vexo_testing, vexo_testing.recorded_imports("vexo_testing")).render()
    for line in [
        "from llama_index.core.vector_stores import BasePydanticVectorStore",
        "from pydantic import (",
        "    ValidationInfo as ValidationInfo,",
        "class Request(BaseModel):",
        "    query: str",
        "    kind: Literal['vector', 'fulltext'] = ...",
        "    top_k: int | None = Field(default=..., alias='topK')",
        "    def check_top_k(cls, value: int | None, info: ValidationInfo) -> int | None: ...",
        "    def points_need_vector(self) -> Request: ...",
        "class Mode(StrEnum):",
        "    FAST = 'fast'",
        "    def bind(self, a, b=..., *args, c, d=..., **kwargs): ...",
        "    async def run(self, value: list[str], *, flag: bool = ...) -> list[int]: ...",
    ]:
        assert line in text.splitlines(), line


def test_data_classes_are_written_with_their_decorator_and_fields():
    import dataclasses

    module = types.ModuleType("stub_records")
    sys.modules["stub_records"] = module
    try:
        record = dataclasses.make_dataclass("Record", [("text", "str"), ("items", "list[str]")], module="stub_records")
        record.__doc__ = "A record."
        module.Record = record
        text = stubgen.ModuleStub(module, []).render().splitlines()
    finally:
        del sys.modules["stub_records"]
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
