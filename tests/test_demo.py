"""The example program runs and reports what it set out to show."""

from support import ROOT, run_python


def test_demo_runs_and_reports(tmp_path):
    plot = tmp_path / "slice.png"
    proc = run_python(
        f"import sys, runpy; sys.argv = ['demo.py', '--plot', {str(plot)!r}];"
        f" runpy.run_path({str(ROOT / 'examples' / 'demo.py')!r}, run_name='__main__')"
    )
    assert proc.returncode == 0, proc.stderr
    assert "RMS error" in proc.stdout
    assert "training points:   reproduced exactly: True" in proc.stdout
    assert "central differences" in proc.stdout
    assert plot.exists() or "skipped (matplotlib is not installed)" in proc.stdout
