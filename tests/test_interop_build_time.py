"""What the toolkit fixes when the program is built: a name or a message template (of a message or of a
lazily formatted log line) that is not constant does not compile, nor an error given a bare text; a
checked template fills in as an f-string does, and each header compiles alone.
"""

import subprocess
import sysconfig
import textwrap
from pathlib import Path

import pytest

from interop_helpers import cxx_compiler
import vexo_testing as t

SRC = Path(__file__).resolve().parent.parent / "src"

# --- names fixed at build time: what does not compile ---------------------------------------------

NAME_SNIPPETS = {
    # What module code writes: literals, a constexpr table, a Name passed on.
    "fixed": """
        static constexpr vx::Name kHooks[] = {"_a", "_b"};
        static constexpr char kArray[] = "array";
        nb::object read(nb::handle obj, vx::Name name) { return vx::getattr(obj, name); }
        void use(nb::handle obj, int i, bool b) {
            vx::getattr(obj, "name");
            vx::getattr(obj, kHooks[i]);
            vx::getattr(obj, kArray);
            read(obj, b ? vx::Name("x") : vx::Name("y"));
            vx::Call().kw("query", obj).method(obj, "run");
        }
    """,
    # Text that may change or go away while the process runs.
    "std-string": """
        void use(nb::handle obj, const std::string& name) { vx::getattr(obj, name.c_str()); }
    """,
    "parameter": """
        void use(nb::handle obj, const char* name) { vx::setattr(obj, name, obj); }
    """,
    "mutable-buffer": """
        static char buffer[8] = "name";
        void use(nb::handle obj) { vx::Call().kw(buffer, obj)(obj); }
    """,
    "chosen-at-run-time": """
        void use(nb::handle obj, bool b) { vx::getattr(obj, b ? "x" : "y"); }
    """,
}

# Message templates: the count of holes is checked against the values.
TEMPLATE_SNIPPETS = {
    "fixed": """
        inline constexpr char kText[] = "{} of {} ({{kept}})";
        nb::str use(nb::handle a, nb::handle b) { return vx::message(kText, a, b); }
        nb::str none() { return vx::message("no values"); }
    """,
    "a-value-too-many": """
        nb::str use(nb::handle a, nb::handle b) { return vx::message("only {}", a, b); }
    """,
    "a-value-too-few": """
        nb::str use(nb::handle a) { return vx::message("{} and {}", a); }
    """,
    "a-stray-brace": """
        nb::str use(nb::handle a) { return vx::message("{name} is {}", a); }
    """,
    "text-of-run-time": """
        nb::str use(nb::handle a, const std::string& text) { return vx::message(text.c_str(), a); }
    """,
}


# Lazily formatted log lines: the same template syntax and count, at least one value.
LAZY_LOG_SNIPPETS = {
    "fixed": """
        inline constexpr char kLine[] = "{} failed: {} (100% {{sure}})";
        void use(nb::handle logger, nb::handle a, nb::handle b) {
            vx::log_lazily(logger, vx::Level::Error, kLine, a, b);
            vx::log_lazily(logger, vx::Level::Info, "only {}", a);
        }
    """,
    "a-value-too-many": """
        void use(nb::handle logger, nb::handle a, nb::handle b) { vx::log_lazily(logger, vx::Level::Info, "{}", a, b); }
    """,
    "a-value-too-few": """
        void use(nb::handle logger, nb::handle a) { vx::log_lazily(logger, vx::Level::Info, "{} and {}", a); }
    """,
    "a-stray-brace": """
        void use(nb::handle logger, nb::handle a) { vx::log_lazily(logger, vx::Level::Info, "{name}: {}", a); }
    """,
    "text-of-run-time": """
        void use(nb::handle logger, nb::handle a, const std::string& text) {
            vx::log_lazily(logger, vx::Level::Info, text.c_str(), a);
        }
    """,
    # Past the room the %-format is kept in (each % doubled counts).
    "longer-than-its-room": f"""
        void use(nb::handle logger, nb::handle a) {{ vx::log_lazily(logger, vx::Level::Info, "{'%' * 128} {{}}", a); }}
    """,
    # A fixed line is a prepared message: vx::log(logger, level, vx::message(text)).
    "no-values": """
        void use(nb::handle logger) { vx::log_lazily(logger, vx::Level::Info, "fixed"); }
    """,
}

# A text reaches an error only as a message: a bare text is refused.
RAISE_SNIPPETS = {
    "fixed": """
        inline constexpr char kText[] = "The query is empty. Pass a query and retry.";
        void use(nb::handle cause, bool b) {
            if (b) vx::raise_from(vx::Coded::Value, vx::message(kText), cause);
            vx::raise(vx::Coded::Value, vx::message(kText));
        }
    """,
    "bare-text": """
        inline constexpr char kText[] = "The query is empty. Pass a query and retry.";
        void use() { vx::raise(vx::Coded::Value, kText); }
    """,
    "bare-text-with-a-cause": """
        void use(nb::handle cause) { vx::raise_from(vx::Coded::Type, "The query is empty.", cause); }
    """,
}


def syntax_check(source: str) -> subprocess.CompletedProcess:
    """The compiler's check of a C++ source against the toolkit's headers, as the build compiles it."""
    import nanobind

    includes = [SRC, sysconfig.get_paths()["include"], nanobind.include_dir()]
    cmd = [cxx_compiler(), "-std=c++20", "-fsyntax-only", "-x", "c++", "-", *(f"-I{d}" for d in includes)]
    return subprocess.run(cmd, input=source, capture_output=True, text=True, timeout=300)


def compile_snippet(body: str) -> subprocess.CompletedProcess:
    source = '#include <string>\n#include "interop/interop.hpp"\nnamespace nb = nanobind;\n' + textwrap.dedent(body)
    return syntax_check(source)


# What must be fixed when the program is built (a name, a message template, a log line's template):
# each table's "fixed" snippet compiles (no refusal expected), the others are
# refused with one of the compiler's texts given.
BUILD_TIME_CASES = [
    pytest.param(snippet, None if case == "fixed" else refusals, id=f"{kind}-{case}")
    for kind, table, refusals in [
        ("name", NAME_SNIPPETS, ("constant expression",)),
        ("template", TEMPLATE_SNIPPETS, ("constexpr", "constant expression")),
        ("lazy-log", LAZY_LOG_SNIPPETS, ("constexpr", "constant expression", "takes 1 to 7 values")),
        ("raise", RAISE_SNIPPETS, ("no matching function",)),
    ]
    for case, snippet in table.items()
]


@pytest.mark.no_extension_code
@pytest.mark.parametrize("snippet, refusals", BUILD_TIME_CASES)
def test_what_must_be_fixed_when_the_program_is_built(snippet, refusals):
    result = compile_snippet(snippet)
    if refusals is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert any(text in result.stderr for text in refusals), result.stderr


@pytest.mark.parametrize(
    "first, second, text",
    [
        ("a", "b", "{a} and b: 0 left"),
        (1.5, None, "{1.5} and None: 0 left"),
        ("\udcff", "\U0001f600", "{\udcff} and \U0001f600: 0 left"),  # what UTF-8 cannot carry stays
    ],
)
def test_a_template_formats_its_values_as_an_f_string(first, second, text):
    assert t.fill(first, second) == text == f"{{{first}}} and {second}: {0} left"


def test_a_fixed_template_reads_as_an_f_string_without_values():
    assert t.fill_fixed() == ("{kept} as written, 100%", "caf\u00e9 \U0001f600") == (f"{{kept}} as written, 100%", "café 😀")


@pytest.mark.no_extension_code
@pytest.mark.parametrize("header", sorted(p.name for p in (SRC / "interop").glob("*.hpp")))
def test_each_header_of_the_toolkit_compiles_alone(header):
    # A topic header includes the topics it builds on, so a source may include it first, or alone.
    result = syntax_check(f'#include "interop/{header}"\n')
    assert result.returncode == 0, result.stderr
