"""What CI holds the sources to: every C++ file of the tree in the layout of `.clang-format`, and module
code written one way per job.

Module code (src/vexo_retrieval) is checked against a table of spellings it no longer uses, each with the
one to use instead; a failure names the file, the line and the replacement. The checker itself is tried
on samples: for each row a line it must flag and one it must not.
"""

from __future__ import annotations

import re
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

pytestmark = pytest.mark.no_extension_code

REPO = Path(__file__).resolve().parent.parent
MODULE_CODE = REPO / "src" / "vexo_retrieval"
CLANG_FORMAT = REPO / ".venv" / "bin" / "clang-format"
# Every C++ file of the tree: the library, the core tests, the test extension, the benchmarks.
CPP_ROOTS = [REPO / "src", REPO / "tests" / "cpp", REPO / "tests" / "ext", REPO / "bench"]
CPP_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def cpp_files(roots: list[Path]) -> list[Path]:
    return sorted(p for root in roots if root.is_dir() for p in root.rglob("*") if p.suffix in CPP_SUFFIXES)


# --- layout ------------------------------------------------------------------------------------------


def test_every_cpp_file_keeps_the_layout_of_clang_format():
    if not CLANG_FORMAT.exists():
        pytest.skip(".venv/bin/clang-format is not installed: run scripts/setup")
    files = cpp_files(CPP_ROOTS)
    assert files
    run = subprocess.run(
        [str(CLANG_FORMAT), "--dry-run", "--Werror", *map(str, files)],
        cwd=REPO, capture_output=True, text=True, timeout=300,
    )
    misplaced = sorted({line.split(":")[0] for line in run.stderr.splitlines() if ": error:" in line})
    assert run.returncode == 0, (
        "not in the layout of .clang-format (run .venv/bin/clang-format -i on them):\n  "
        + "\n  ".join(misplaced or [run.stderr])
    )


# --- one way per job in module code ----------------------------------------------------------------


def code_of(text: str) -> str:
    """The text with its comments blanked (newlines kept, so offsets and lines stay), string and
    character literals left as they are."""
    out, i, n = list(text), 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
        elif c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            for j in range(i, end):
                if text[j] != "\n":
                    out[j] = " "
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            closing = ")" + text[i + 2 : open_paren] + '"'
            close = text.find(closing, open_paren)
            i = n if close < 0 else close + len(closing)
        elif c in "\"'":
            i += 1
            while i < n and text[i] != c and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            i += 1
        else:
            i += 1
    return "".join(out)


def says_two_bases(lines: list[str], index: int) -> bool:
    """Whether a comment in the function holding line `index`, or directly above it, says the class has
    two bases (why it calls a base's __init__ by name)."""
    start = index
    while start > 0 and not re.match(r"[^\s/}#]", lines[start]):
        start -= 1
    while start > 0 and lines[start - 1].lstrip().startswith("//"):
        start -= 1
    return any("two bases" in line.partition("//")[2].lower() for line in lines[start : index + 1])


@dataclass(frozen=True)
class Rule:
    name: str
    pattern: str  # a regular expression over the code, comments blanked (re.MULTILINE)
    instead: str  # what to write instead
    files: str = "*.[ch]pp"  # the module code files it applies to (a glob on the file name)
    allowed: Callable[[list[str], int], bool] | None = None  # (the file's lines, the hit's index): exempt?

    def hits(self, name: str, text: str) -> list[tuple[int, str]]:
        """(line number, line) of each place in a file's text that breaks the rule."""
        if not Path(name).match(self.files):
            return []
        lines = text.splitlines()
        found = []
        for m in re.finditer(self.pattern, code_of(text), re.MULTILINE):
            index = text.count("\n", 0, m.end())
            if self.allowed is None or not self.allowed(lines, index):
                found.append((index + 1, lines[index].strip()))
        return found


# A call inside another, its parentheses balanced (two levels), on one statement.
ARGS = r"(?:[^;()]|\((?:[^;()]|\([^;()]*\))*\))*?"
TEXT_CONSTANT = r"\b\w*texts::k[A-Z]\w*"

RULES = [
    Rule(
        "isinstance",
        r"\bnb::isinstance\b",
        'vx::isinstance(obj, cls), the host\'s isinstance; a C-level test of a built-in type as PyX_Check(obj.ptr())',
    ),
    Rule(
        "built-in type by cast",
        r"reinterpret_cast\s*<\s*PyObject\s*\*\s*>\s*\(\s*(?:&\s*Py\w+_Type|Py_TYPE\s*\()|\(\s*PyObject\s*\*\s*\)\s*&?\s*Py\w+_Type\b",
        'vx::builtin("str") (a built-in class by name); NoneType as nb::none().type()',
    ),
    Rule(
        "import bound by hand",
        r"\.attr\([^;]*\)\s*=\s*vx::import_from\s*\(|vx::setattr\(\s*m\s*,[^;]*vx::import_from\s*\(",
        'vx::reexport(m, "module", {"name"}), or vx::reexport_as(m, "module", "name", "bound"): the stub then '
        "imports the same name from the same module",
    ),
    Rule(
        "logger made by hand",
        r"\bgetLogger\b|\"get_logger\"|\bvx::get_logger\b",
        'vx::module_logger(m, "logger", vx::Loggers::Manager or Standard) for a module\'s logger, '
        "vx::keep_class_logger(self, globals[\"LoggerManager\"]) for one named after the class",
    ),
    Rule(
        "base initialiser by name",
        r"(?:\)\s*\(|=\s*)vx::getattr\(" + ARGS + r",\s*\"__init__\"\s*\)",
        'vx::Call()...super_method(cls, self, "__init__"); a class with two bases that initialises a base by '
        'name says so in a comment in the function ("two bases")',
        allowed=says_two_bases,
    ),
    Rule(
        "dict storage walked by hand",
        r"\bPyDict_Next\b|dictionary changed size",
        "vx::for_each_entry(dict, f) (an exact dict's own entries, the size checked) or "
        "vx::for_each_item(mapping, f) (mapping.items())",
    ),
    Rule(
        "host error handled by hand",
        r"\b(?:PyErr_Clear|PyErr_Occurred|throw_error_already_set)\b",
        "a toolkit call, which raises the host's error as a C++ exception; vx::attempt and vx::recover for a "
        "failure that must not reach the caller; a check that keeps a call from failing",
    ),
    Rule(
        "argument by position",
        r"\ba\.at\s*\(\s*\d|\ba\[\s*\d+\s*\]",
        'a["name"]',
    ),
    Rule(
        "positive int tested by hand",
        r"\b(?:PyLong_Check|PyBool_Check)\s*\([^;]*(?:nb|nanobind)::int_\(\s*0\s*\)\s*,\s*Py_(?:LE|GT)\b"
        r"|\bvoid\s+require_positive_int\s*\(",
        "vx::require_positive_int(value, texts::kWhatIsWrong, vx::Bools::AsInts or vx::Bools::Refused)",
    ),
    # The texts road: every library text is a template of its subsystem's texts header, filled by vx::message.
    Rule(
        "text not through vx::message",
        r"\b(?:vx::raise(?:_from)?|vx::log)\s*\(" + ARGS + r",\s*" + TEXT_CONSTANT + r"\s*[,)]"
        r"|\bnb::str\s*\(\s*" + TEXT_CONSTANT,
        "vx::message(texts::kX, values...): the template's holes counted when the program is built",
    ),
    Rule(
        "%-hole in a text",
        r"%(?:\(\w+\))?[0-9.]*[sdrf]",
        'a "{}" hole, filled by vx::message',
        files="*texts.hpp",
    ),
]

def violations(rule: Rule) -> list[str]:
    out = []
    for path in cpp_files([MODULE_CODE]):
        text = path.read_text(encoding="utf-8")
        for line, source in rule.hits(path.name, text):
            out.append(f"{path.relative_to(REPO)}:{line}: {source}")
    return out


@pytest.mark.parametrize("rule", [pytest.param(r, id=r.name) for r in RULES])
def test_module_code_writes_each_job_one_way(rule):
    found = violations(rule)
    assert not found, f"{rule.name}: use {rule.instead}\n  " + "\n  ".join(found)


# --- the checker on samples ------------------------------------------------------------------------

SAMPLES = {
    # rule: (what it must flag, what it must not)
    "isinstance": (
        'if (!nb::isinstance(x, globals["BaseDataStore"])) return;',
        'if (!vx::isinstance(x, globals["BaseDataStore"])) return;  // not nb::isinstance(x, cls)',
    ),
    "built-in type by cast": (
        "nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);",
        'nb::handle str_t = vx::builtin("str"); vx::raise(reinterpret_cast<PyObject*>(PyExc_ValueError), m);',
    ),
    "import bound by hand": (
        'm.attr("Any") = vx::import_from("typing", "Any");',
        'nb::object gather = vx::import_from("asyncio", "gather"); m.attr("x") = vx::getattr(y, "x");',
    ),
    "logger made by hand": (
        'm.attr("logger") = vx::getattr(logging, "getLogger")(nb::str("pkg.mod"));',
        'vx::module_logger(m, "logger", vx::Loggers::Standard);',
    ),
    "base initialiser by name": (
        'nb::object init(vx::Args& a) {\n    vx::Call().arg(a["self"])(vx::getattr(globals["Base"], "__init__"));\n}',
        'nb::object init(vx::Args& a) {\n    // Two bases, each initialised by name.\n'
        '    vx::Call().arg(a["self"])(vx::getattr(globals["Base"], "__init__"));\n}\n'
        'void doc(nb::handle cls) { vx::setattr(vx::getattr(cls, "__init__"), "__doc__", nb::str("d")); }',
    ),
    "dict storage walked by hand": (
        "while (PyDict_Next(d.ptr(), &pos, &k, &v)) {",
        "vx::for_each_entry(d, [&](nb::handle k, nb::handle v) { use(k, v); });  // was PyDict_Next",
    ),
    "host error handled by hand": (
        "if (!v) { PyErr_Clear(); return nb::none(); }",
        "/* PyErr_Occurred() is the toolkit's */ nb::object v = vx::getattr(obj, \"name\", nb::none());",
    ),
    "argument by position": (
        "nb::handle self = a.at(0);",
        'nb::handle self = a["self"]; return pair[0];',
    ),
    "positive int tested by hand": (
        "if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr()) || !vx::compare(n, nb::int_(0), Py_GT))",
        "vx::require_positive_int(n, texts::kTopN, vx::Bools::Refused); if (PyLong_Check(v.ptr())) count(v);\n"
        "if (PyLong_Check(i.ptr()) && vx::compare(i, nb::int_(0), Py_LT)) i = i + n;  // a negative index",
    ),
    "text not through vx::message": (
        "vx::raise(vx::Coded::Value,\n          texts::kTooFew);",
        "vx::raise(vx::Coded::Value, vx::message(texts::kTooFew, nb::int_(n))); nb::str x = vx::message(texts::kA);",
    ),
    "%-hole in a text": (
        'inline constexpr char kFailed[] = "Failed: %s";',
        'inline constexpr char kFailed[] = "Failed: {}, 50% done";  // not "%s"',
    ),
}


@pytest.mark.parametrize("rule", RULES, ids=lambda r: r.name)
def test_the_checker_flags_a_retired_spelling_and_passes_its_replacement(rule):
    flagged, kept = SAMPLES[rule.name]
    name = "texts.hpp"  # a name every row applies to
    assert rule.hits(name, flagged), f"{rule.name} missed: {flagged}"
    assert rule.hits(name, kept) == [], f"{rule.name} flagged: {kept}"


def test_a_failure_names_the_line_of_the_hit():
    rule = next(r for r in RULES if r.name == "isinstance")
    text = "// nb::isinstance in a comment\nint a;\nbool b =\n    nb::isinstance(x, y);\n"
    assert rule.hits("x.cpp", text) == [(4, "nb::isinstance(x, y);")]
    assert next(r for r in RULES if r.name == "%-hole in a text").hits("search.hpp", '"%s"') == []


def test_the_readme_shows_its_example_module_as_the_tree_has_it():
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    start = readme.index("```cpp\n") + len("```cpp\n")
    shown = readme[start : readme.index("```", start)]
    assert shown == (MODULE_CODE / "utils" / "dict_utils.cpp").read_text(encoding="utf-8")
