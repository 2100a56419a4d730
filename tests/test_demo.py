"""The example program runs and reports what it set out to show."""

import re

from support import ROOT, run_child


def test_demo_runs_and_reports(tmp_path):
    # matplotlib comes with requirements-dev.txt, so the plot is drawn.
    plot = tmp_path / "surrogate.png"
    proc = run_child(
        f"import sys, runpy; sys.argv = ['demo.py', '--plot', {str(plot)!r}];"
        f" runpy.run_path({str(ROOT / 'examples' / 'demo.py')!r}, run_name='__main__')"
    )
    out = proc.stdout
    scores = {float(p): float(r) for p, r in re.findall(r"^ +p = (\S+) +R\^2 (\S+)$", out, re.MULTILINE)}
    assert sorted(scores) == [1.0, 2.0, 3.0, 4.0, 6.0, 8.0], out
    best = float(re.search(r"best p = (\S+) ", out).group(1))
    assert scores[best] == max(scores.values()), out
    held_out = re.search(r"RMS error (\S+), R\^2 (\S+)", out)
    assert float(held_out.group(1)) < 0.3 and float(held_out.group(2)) > 0.8, out
    assert "training points:     reproduced exactly: True" in out
    deviation = float(re.search(r"from central differences (\S+) \(relative\)", out).group(1))
    assert deviation < 1e-5, out
    assert "PyIDW, the core:     weight rows sum to 1: True" in out
    assert f"plot:                written to {plot}" in out
    assert plot.read_bytes().startswith(b"\x89PNG")
