"""The example program runs and reports what it set out to show."""

from support import ROOT, run_child


def test_demo_runs_and_reports(tmp_path):
    # matplotlib comes with requirements-dev.txt, so the plot is drawn.
    plot = tmp_path / "slice.png"
    proc = run_child(
        f"import sys, runpy; sys.argv = ['demo.py', '--plot', {str(plot)!r}];"
        f" runpy.run_path({str(ROOT / 'examples' / 'demo.py')!r}, run_name='__main__')"
    )
    assert "RMS error" in proc.stdout
    assert "training points:   reproduced exactly: True" in proc.stdout
    assert "central differences" in proc.stdout
    assert f"plot of a slice:   written to {plot}" in proc.stdout
    assert plot.read_bytes().startswith(b"\x89PNG")
