"""The example of the README (examples/quickstart.py) runs and shows what it claims."""

from __future__ import annotations

import importlib.util


def test_quickstart_example_shows_both_composites(run_py):
    """The README's example runs and prints the ensemble and the two-level hierarchy."""
    from pathlib import Path

    example = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"
    out = run_py(f"import runpy; runpy.run_path({str(example)!r}, run_name='__main__')")
    lines = out.splitlines()
    ensemble_at = lines.index("ensemble of vector and full-text search:")
    assert lines[ensemble_at + 1].split()[1] == "water-1"
    assert "chunks of the best-matching guide: ['tea-1', 'tea-3', 'water-1']" in lines
    if importlib.util.find_spec("llama_index") is None:
        assert "knowledge graph: skipped (pip install llama-index-core)" in lines
    else:
        graph_at = lines.index("knowledge graph: which Japanese green teas are there?")
        assert lines[graph_at + 1 :] == [
            "  Gyokuro -> GROWN_IN -> Japan",
            "  Gyokuro -> GROWN_UNDER -> shade",
            "  Sencha -> GROWN_IN -> Japan",
        ]
