"""The batch engine built for this interpreter against the engine on the stable ABI.

Both come from CMakeLists.txt: the release preset's `_engine.abi3.so` and the engine-per-version
preset's `_engine.cpython-3XX-...so`. The two cannot share a process (they are the same
module), so each measurement is a child that imports one of them from its preset's site/ folder and
times calls for a fixed number of repeats; the children alternate (A B A B ...), each ratio comes
from one adjacent pair, and the table gives the median ratio over the rounds with the load average.

    .venv/bin/python benchmarks/engine_stable_abi.py            # about 1 minute
    .venv/bin/python benchmarks/engine_stable_abi.py --rounds 5
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR.parent / "tests"))
from support.native import build_preset  # noqa: E402

PRESETS = {"version": "engine-per-version", "stable ABI": "release"}

# (name, nt, nx, n, ny, function, repeats): a call of a few microseconds, where the argument
# handling is most of the time, and calls where the rows are.
CASES = [
    ("1 point, 10 training points", 10, 2, 1, 1, "predict", 20000),
    ("100 points, 100 training points", 100, 3, 100, 1, "predict_with_gradient", 2000),
    ("2000 points, 1000 training points", 1000, 5, 2000, 2, "predict_with_gradient", 3),
]

CHILD = r"""
import json, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from pelmo.surrogate_models import _engine
assert _engine.__file__.startswith(sys.argv[1]), _engine.__file__
nt, nx, n, ny, name, repeats = json.loads(sys.argv[2])
rng = np.random.default_rng(5)
xt, yt, x = rng.random((nt, nx)), rng.random((nt, ny)), rng.random((n, nx))
function = getattr(_engine, name)
function(xt, yt, x, 2.5)
best = float("inf")
for _ in range(5):
    start = time.perf_counter_ns()
    for _ in range(repeats):
        function(xt, yt, x, 2.5)
    best = min(best, (time.perf_counter_ns() - start) / repeats)
print(json.dumps({"file": _engine.__file__.rsplit("/", 1)[-1], "ns": best}))
"""


def measure(site: Path, case) -> dict:
    _, nt, nx, n, ny, name, repeats = case
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(site), json.dumps([nt, nx, n, ny, name, repeats])],
        capture_output=True,
        text=True,
        check=True,
        cwd="/",
    )
    return json.loads(proc.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    sites = {label: build_preset(preset, "_engine") / "site" for label, preset in PRESETS.items()}
    load_before = os.getloadavg()[0]
    files: dict[str, str] = {}
    rows = []
    for case in CASES:
        ratios, times = [], {label: [] for label in PRESETS}
        for _ in range(args.rounds):
            got = {}
            for label, site in sites.items():
                result = measure(site, case)
                files[label] = result["file"]
                got[label] = result["ns"]
                times[label].append(result["ns"])
            ratios.append(got["stable ABI"] / got["version"])
        rows.append(
            (case[0], statistics.median(times["version"]), statistics.median(times["stable ABI"]), ratios)
        )
    print(f"Python {sys.version.split()[0]}; {files['version']} against {files['stable ABI']}")
    print(
        f"load average {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end; {args.rounds} rounds"
    )
    print(f"{'call':36} {'per version':>12} {'stable ABI':>12} {'ratio':>7} {'range':>13}")
    for name, version_ns, abi_ns, ratios in rows:
        print(
            f"{name:36} {version_ns / 1000:10.2f}us {abi_ns / 1000:10.2f}us {statistics.median(ratios):7.3f}"
            f"   {min(ratios):.3f}-{max(ratios):.3f}"
        )


if __name__ == "__main__":
    main()
