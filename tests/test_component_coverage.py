"""Every public component of the library is in each cross-cutting table that applies to it.

The tables are picked by hand: the cancellation and concurrency sweeps (COMPONENTS of
test_concurrency.py), the logging policy (POINTS of test_host_logging_warnings.py) and
hostile input (the GROUPS and cases of the test_*_hostile.py files). The components come
from the module registry, so a new one is seen here without being named: when a table that
applies to it leaves it out, the test fails, naming it and the table's file, until its author
adds it there or lists it below with the reason it stays out.
"""

from __future__ import annotations

import ast
import dataclasses
import dis
import enum
import importlib
import inspect
import re
import sys
import types
from pathlib import Path

import pydantic
import pytest
from vexo_core.schema.component import Component

TESTS = Path(__file__).resolve().parent
SOURCES = TESTS.parent / "src"

# Public classes the rules of `kind` do not settle, each decided here.
SYNCHRONOUS_COMPONENTS = {
    # Its merge is the merging chunk processor's and a caller's own way to merge metadata.
    "vexo_retrieval.chunk_processor.chunk_metadata_merger.ChunkMetadataMerger",
}
NOT_COMPONENTS = {
    "vexo_retrieval.retriever.datastore_chunk_retriever.DatastoreChunkRetriever":
        "a base: the vector, full-text, hybrid and PII-aware retrievers implement its search",
    "vexo_retrieval.reranker.jina_error_extractor.JinaErrorTranslator":
        "the Jina reranker's reading of a failed answer, run by the reranker's retries",
    "vexo_retrieval.reranker.jina_error_extractor.JinaCompatExtractionStrategy":
        "the Jina reranker's reading of a failed answer, run by the reranker's retries",
}

NEVER_SUSPENDS = "its coroutine runs to its end in one step (it awaits nothing): there is no suspension to interrupt"
OVER_SOCKETS = (
    "it awaits an HTTP server: the sweeps interrupt after a count of event-loop turns, and a server's reply (from "
    "its own thread, or its own tasks) does not come after a fixed number of them"
)
# Components with a coroutine that the cancellation sweeps leave out.
CANCELLATION_LEFT_OUT = {
    "vexo_retrieval.chunk_processor.dedupe_chunk_processor.DedupeChunkProcessor": NEVER_SUSPENDS,
    "vexo_retrieval.chunk_processor.merging_chunk_processor.MergingChunkProcessor": NEVER_SUSPENDS,
    "vexo_retrieval.filter_extractor.rule_based_filter_extractor.RuleBasedFilterExtractor": NEVER_SUSPENDS,
    "vexo_retrieval.query_transformer.no_op_query_transformer.NoOpQueryTransformer": NEVER_SUSPENDS,
    "vexo_retrieval.retriever.pii_resolver.metadata_pii_resolver.MetadataPIIResolver": NEVER_SUSPENDS,
    # The Bedrock client and the local cross-encoder are called synchronously.
    "vexo_retrieval.reranker.cohere_bedrock_reranker.CohereBedrockReranker": NEVER_SUSPENDS,
    "vexo_retrieval.reranker.flag_embedding_reranker.FlagEmbeddingReranker": NEVER_SUSPENDS,
    "vexo_retrieval.reranker.similarity_based_reranker.SimilarityBasedReranker":
        "the similarity reranker under its older name: it inherits rerank, which the sweeps run",
    "vexo_retrieval.reranker.jina_reranker.JinaReranker": OVER_SOCKETS,
    "vexo_retrieval.reranker.tei_reranker.TEIReranker": OVER_SOCKETS,
}
# Components that write log records and have no point of the logging policy.
LOGGING_LEFT_OUT = {
    "vexo_retrieval.query_transformer.no_op_query_transformer.NoOpQueryTransformer":
        "its base's one record is the deprecation notice of a model's request processor, and it takes no model",
}
# Components without hostile-input cases.
HOSTILE_LEFT_OUT: dict[str, str] = {}


def in_library(module: str | None) -> bool:
    return (module or "").partition(".")[0] == "vexo_retrieval"


def library(cls) -> bool:
    return isinstance(cls, type) and in_library(cls.__module__)


def qualified(cls) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


def public_classes() -> dict[str, type]:
    """Each public class of each registered module, under the module that defines it."""
    import vexo_retrieval  # noqa: F401  (its finder knows the tree)

    finder = next(f for f in sys.meta_path if getattr(f, "_vexo_retrieval_finder", False))
    found = {}
    for name, _ in finder._module_names():
        for attr, value in vars(importlib.import_module(name)).items():
            if not attr.startswith("_") and isinstance(value, type) and value.__module__ == name:
                found[qualified(value)] = value
    return found


def coroutines(cls) -> list[str]:
    return [n for n, f in inspect.getmembers(cls) if not n.startswith("_") and inspect.iscoroutinefunction(f)]


def kind(name: str, cls: type) -> str:
    """What the class is: "component", another kind, or "undecided" when no rule settles it."""
    if name in SYNCHRONOUS_COMPONENTS:
        return "component"
    if name in NOT_COMPONENTS:
        return "not a component"
    if issubclass(cls, BaseException):
        return "error"
    if issubclass(cls, enum.Enum):
        return "enumeration"
    if issubclass(cls, pydantic.BaseModel) or dataclasses.is_dataclass(cls):
        return "record"
    if getattr(cls, "_is_protocol", False):
        return "protocol"
    if inspect.isabstract(cls) or cls.__name__.startswith("Base"):
        return "base"
    if issubclass(cls, Component) or coroutines(cls):
        return "component"
    own = [n for n in vars(cls) if not n.startswith("_")]
    if own and all(n.isupper() for n in own):
        return "constants"
    return "undecided"


@pytest.fixture(scope="module")
def components() -> dict[str, type]:
    return {name: cls for name, cls in public_classes().items() if kind(name, cls) == "component"}


def in_tests(module: str | None) -> bool:
    path = getattr(sys.modules.get(module or ""), "__file__", None)
    return path is not None and Path(path).resolve().parent == TESTS


def first_library_class(cls: type) -> list[type]:
    return next(([c] for c in cls.__mro__ if library(c)), [])


def code_objects(code):
    yield code
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            yield from code_objects(const)


def reached(*roots) -> set[type]:
    """The library classes that table entries build or hold: those the tests' functions name
    (their globals, their own imports and their closures, and the same of the tests' functions
    they name in turn), those of the objects these hold, and the library bases of the tests'
    own classes (a host subclass runs its base's code)."""
    found: set[type] = set()
    seen: set[int] = set()
    todo = list(roots)
    while todo:
        obj = todo.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        if isinstance(obj, type):
            if library(obj) or in_tests(obj.__module__):
                found.update(first_library_class(obj))
        elif isinstance(obj, types.MethodType):
            todo += [obj.__self__, obj.__func__]
        elif isinstance(obj, types.FunctionType):
            if not in_tests(obj.__module__):
                continue
            todo += [cell.cell_contents for cell in obj.__closure__ or () if cell.cell_contents is not None]
            for code in code_objects(obj.__code__):
                module = None
                for op in dis.get_instructions(code):
                    if op.opname == "LOAD_GLOBAL" and op.argval in obj.__globals__:
                        todo.append(obj.__globals__[op.argval])
                    elif op.opname == "IMPORT_NAME":
                        module = op.argval
                    elif op.opname == "IMPORT_FROM" and in_library(module):
                        todo.append(getattr(importlib.import_module(module), op.argval, None))
        elif isinstance(obj, (list, tuple, set, frozenset)):
            todo += list(obj)
        elif isinstance(obj, dict):
            todo += list(obj.values())
        elif library(type(obj)) or in_tests(type(obj).__module__):
            found.update(first_library_class(type(obj)))
            todo += list(getattr(obj, "__dict__", {}).values())
    return found


def check(table: str, applies: dict[str, type], covered: set[type], left_out: dict[str, str], left_out_name: str):
    missing = [name for name, cls in applies.items() if cls not in covered and name not in left_out]
    stale = [name for name in left_out if name not in applies or applies[name] in covered]
    problems = [f"{name} is in no case of {table}: add it there, or to {left_out_name} in this file with the "
                f"reason it stays out" for name in sorted(missing)]
    problems += [f"{name} is listed in {left_out_name} but {table} covers it or does not apply to it: remove it"
                 for name in sorted(stale)]
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


def test_every_public_class_is_settled_as_a_component_or_not():
    classes = public_classes()
    undecided = sorted(name for name, cls in classes.items() if kind(name, cls) == "undecided")
    assert undecided == [], (
        "decide for each: a component (SYNCHRONOUS_COMPONENTS, when it has no coroutine) or not (NOT_COMPONENTS, "
        "with the reason)"
    )
    gone = sorted(name for name in SYNCHRONOUS_COMPONENTS | set(NOT_COMPONENTS) if name not in classes)
    assert gone == [], "no public class any more: remove them from this file"


def test_the_cancellation_sweeps_run_every_component_that_awaits(components):
    concurrency = importlib.import_module("test_concurrency")
    applies = {name: cls for name, cls in components.items() if coroutines(cls)}
    check("tests/test_concurrency.py (COMPONENTS, make_components)", applies, reached(concurrency.make_components),
          CANCELLATION_LEFT_OUT, "CANCELLATION_LEFT_OUT")


def source(module: str) -> Path:
    path = SOURCES.joinpath(*module.split("."))
    return path / "__init__.cpp" if path.is_dir() else path.with_suffix(".cpp")


def writes_records(path: Path, seen: set[Path]) -> bool:
    """Whether the source, or a header of the library it includes, writes a log record."""
    if path in seen or not path.is_file():
        return False
    seen.add(path)
    text = re.sub(r"//[^\n]*", "", path.read_text())
    if "vx::log(" in text:
        return True
    return any(writes_records(SOURCES / header, seen) for header in re.findall(r'#include "(vexo_retrieval/[^"]+)"', text))


def test_the_logging_policy_covers_every_component_that_logs(components):
    if not source("vexo_retrieval.exceptions").is_file():
        pytest.skip("the C++ sources are not beside the tests")
    logging_points = importlib.import_module("test_host_logging_warnings")
    # A component logs when its module's source, or that of a library base, writes a record.
    applies = {name: cls for name, cls in components.items()
               if any(writes_records(source(c.__module__), set()) for c in cls.__mro__ if library(c))}
    covered = reached(*(point.make for point in logging_points.POINTS.values()))
    check("tests/test_host_logging_warnings.py (POINTS)", applies, covered, LOGGING_LEFT_OUT, "LOGGING_LEFT_OUT")


def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, (list, tuple, set, frozenset)):
        for item in value:
            yield from strings(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from strings(item)


def hostile_cases_use(module) -> set[type]:
    """The library classes that a hostile-input file's programs (its preludes, cases and sanity
    checks, all Python text run in interpreters of their own) import and then use."""
    bound: dict[str, set[type]] = {}
    used: set[str] = set()
    for text in (s for value in vars(module).values() for s in strings(value)):
        try:
            tree = ast.parse(text)
        except (SyntaxError, ValueError):
            continue  # a label or a message
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and in_library(node.module):
                source_module = importlib.import_module(node.module)
                for alias in node.names:
                    pairs = vars(source_module).items() if alias.name == "*" else [
                        (alias.asname or alias.name, getattr(source_module, alias.name, None))]
                    for bound_name, value in pairs:
                        if library(value):
                            bound.setdefault(bound_name, set()).add(value)
            elif isinstance(node, ast.Name):
                used.add(node.id)
            elif isinstance(node, ast.Attribute):
                used.add(node.attr)
    return {cls for name, classes in bound.items() if name in used for cls in classes}


def test_hostile_input_reaches_every_component(components):
    covered = set()
    for path in sorted(TESTS.glob("test_*_hostile.py")):
        covered |= hostile_cases_use(importlib.import_module(path.stem))
    check("a tests/test_*_hostile.py file (GROUPS)", components, covered, HOSTILE_LEFT_OUT, "HOSTILE_LEFT_OUT")
