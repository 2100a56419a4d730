"""The time of engine calls with this build against an earlier one, A B A B.

Each measurement is a child process that makes three warm-up calls and then times
fifteen, reporting the median; children of the two builds alternate, and every ratio
(this build over the earlier) comes from a pair of adjacent children. Printed: the
median ratio per shape and the ratios themselves, with the load average.

    .venv/bin/python benchmarks/build_ab.py SITE [--pairs 5] [--scaled]
        [--shape NT N THREADS ...]

SITE is a directory holding the earlier build's package `pelmo` (for instance
`pip install --no-deps --no-build-isolation --target SITE DIR` of an earlier revision).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics

from children import run_child

CHILD = r"""
import json, statistics, sys, time
import numpy as np
from pelmo.surrogate_models import _engine

nt, n, threads, scaled = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
xt = rng.standard_normal((nt, 3))
yt = rng.standard_normal((nt, 1))
x = rng.standard_normal((n, 3))
for _ in range(3):
    _engine.predict(xt, yt, x, 2.5, threads=threads, scaled=scaled)
times = []
for _ in range(15):
    start = time.perf_counter()
    _engine.predict(xt, yt, x, 2.5, threads=threads, scaled=scaled)
    times.append(time.perf_counter() - start)
print(json.dumps(statistics.median(times)))
"""

DEFAULT_SHAPES = [(100_000, 64, 1), (100_000, 64, 8), (10_000, 600, 8), (2000, 20_000, 1), (15, 2000, 1)]


def timed(site: str | None, nt: int, n: int, threads: int, scaled: bool) -> float:
    proc = run_child(CHILD, json.dumps([nt, n, threads, scaled]), site, timeout=600)
    proc.check_returncode()
    return float(json.loads(proc.stdout))


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("site", help="site directory of the earlier build")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument(
        "--scaled", action="store_true", help="calls with scaled=True, as the estimator makes"
    )
    parser.add_argument("--shape", nargs=3, type=int, action="append", metavar=("NT", "N", "THREADS"))
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()}")
    for nt, n, threads in args.shape or DEFAULT_SHAPES:
        ratios = []
        for _ in range(args.pairs):
            now = timed(None, nt, n, threads, args.scaled)
            before = timed(args.site, nt, n, threads, args.scaled)
            ratios.append(now / before)
        print(
            f"nt={nt} n={n} threads={threads} scaled={args.scaled}: this build / earlier, median "
            f"{statistics.median(ratios):.3f} of {[round(r, 3) for r in ratios]}"
        )
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
