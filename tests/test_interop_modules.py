"""The toolkit's module machinery under what the host may do to the import system.

The package's root installs its finder once per process, and a module's top
level runs once: each case runs in an interpreter of its own.
"""

from __future__ import annotations

import textwrap

import pytest


def program(*parts: str) -> str:
    """The parts, each dedented, one after the other."""
    return "\n".join(textwrap.dedent(part) for part in parts)

OURS = """
def ours(seq, marker):
    return [x for x in seq if getattr(x, marker, False)]
def our_hooks():
    return [h for h in sys.path_hooks if getattr(h, "__qualname__", "") == "_PackageFinder"]
"""


@pytest.mark.parametrize(
    "attribute, make, installs",
    [
        ("meta_path", "tuple", False),
        ("path_hooks", "tuple", False),
        ("meta_path", "collections.deque", False),
        ("meta_path", "type('Finders', (list,), {})", True),
        ("path_hooks", "type('Hooks', (list,), {})", True),
    ],
)
def test_the_finder_goes_into_a_list_and_refuses_any_other_sequence(run_py_json, attribute, make, installs):
    got = run_py_json(
        program(
            "import collections, json, sys",
            OURS,
            f"""
        saved = sys.{attribute}
        sys.{attribute} = ({make})(saved)
        import email.message  # the import system walks any sequence there
        try:
            import vexo_retrieval
            outcome = "imported"
        except ImportError as error:
            outcome = str(error)
        untouched = not ours(sys.meta_path, "_vexo_retrieval_finder") and not our_hooks()
        sys.{attribute} = list(sys.{attribute})
        import vexo_retrieval.utils.dict_utils
        print(json.dumps({{
            "outcome": outcome,
            "untouched": untouched,
            "installed": [len(ours(sys.meta_path, "_vexo_retrieval_finder")), len(our_hooks())],
            "works": vexo_retrieval.utils.dict_utils.flatten_str_dict({{"a": "x", "b": 2}}) == ["x"],
        }}))
        """,
        )
    )
    if installs:
        assert got["outcome"] == "imported"
    else:
        assert got["outcome"] == f"vexo_retrieval cannot install its finder: sys.{attribute} is a {make}, not a list"
        assert got["untouched"]  # neither was changed: the next import installs both, once
    assert got["installed"] == [1, 1] and got["works"]
