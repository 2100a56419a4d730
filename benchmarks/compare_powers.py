"""compute_jac and compute_jac_derivs with the kernel's exact powers against the
same build with QUELVIN_EXACT_POWERS=OFF (every power a library call), in one run.

Builds both variants of the extension (the presets release and exact-powers-off,
in build/presets/, incremental), then
times them in child interpreters taken in turn, --rounds times each, and keeps
the best time of every case; ns per (prediction, training) pair.

    .venv/bin/python benchmarks/compare_powers.py [--p 2 1 4] [--nx 1 3 10 30] [--nt 1000] [--rounds 5]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from native_build import ROOT

sys.path.insert(0, str(ROOT / "tests"))
from support.variants import build_variant  # noqa: E402

CHILD = """
import json, sys, time
import numpy as np
from pelmo.surrogate_models.quelvin import PyIDW

cases = json.loads(sys.argv[1])
rng = np.random.default_rng(1)
out = {}
for p, nx, nt, n in cases:
    xt = rng.uniform(0.0, 1.0, size=nx * nt)
    x = rng.uniform(0.0, 1.0, size=n * nx)
    model = PyIDW()
    model.setup(nx, nt, p, xt)
    jac = np.empty(n * nt)
    best = [float("inf"), float("inf")]
    for _ in range(3):
        for i, run in enumerate((lambda: model.compute_jac(n, x, jac), lambda: model.compute_jac_derivs(n, 0, x, jac))):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    out[f"{p} {nx} {nt}"] = [b / (n * nt) * 1e9 for b in best]
print(json.dumps(out))
"""


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--p", type=float, nargs="+", default=[2.0, 1.0, 4.0])
    parser.add_argument("--nx", type=int, nargs="+", default=[1, 3, 10, 30])
    parser.add_argument("--nt", type=int, default=1000)
    parser.add_argument("--n", type=int, default=1000, help="prediction points per call")
    parser.add_argument("--rounds", type=int, default=5, help="child runs per build, taken in turn")
    args = parser.parse_args()

    sites = {
        "library pow": build_variant("exact-powers-off"),
        "exact powers": build_variant("release"),
    }
    cases = [(p, nx, args.nt, args.n) for p in args.p for nx in args.nx]
    best = {name: {} for name in sites}
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    env["OPENBLAS_NUM_THREADS"] = "1"
    for _ in range(args.rounds):
        for name, site in sites.items():
            proc = subprocess.run(
                [sys.executable, "-c", CHILD, json.dumps(cases)],
                capture_output=True,
                text=True,
                env=dict(env, PYTHONPATH=str(site)),
                cwd=str(site),
                check=True,
            )
            for key, times in json.loads(proc.stdout).items():
                old = best[name].get(key, [float("inf")] * 2)
                best[name][key] = [min(a, b) for a, b in zip(old, times)]

    print(f"nt = {args.nt}, n = {args.n}, best of {args.rounds} x 3 calls; ns per pair")
    print(
        f"{'p':>4} {'nx':>3} | {'jac pow':>8} {'exact':>8} {'speedup':>7} | {'derivs pow':>10} {'exact':>8} {'speedup':>7}"
    )
    for p, nx, nt, _ in cases:
        key = f"{p} {nx} {nt}"
        (jac_pow, der_pow), (jac_ours, der_ours) = best["library pow"][key], best["exact powers"][key]
        print(
            f"{p:4g} {nx:3d} | {jac_pow:8.2f} {jac_ours:8.2f} {jac_pow / jac_ours:6.2f}x | "
            f"{der_pow:10.2f} {der_ours:8.2f} {der_pow / der_ours:6.2f}x",
            flush=True,
        )


if __name__ == "__main__":
    main()
