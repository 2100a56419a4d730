"""The peak memory of a batch-engine call: a 16 MB model (10**6 training points in two
dimensions) predicting 64 points, by thread count.

Each measurement is a child process that builds the arrays, reads its peak resident
size (ru_maxrss), makes one call and reads it again: the difference is what the call
added at its peak (scratch of every thread and the result), reported in MB and in
doubles per training point per thread that ran. With --before SITE an earlier build
is measured too, its children alternating with this build's (A B A B).

    .venv/bin/python benchmarks/engine_memory.py [--before SITE] [--rounds 2]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

THREADS = (1, 15, 32, 256)
FUNCTIONS = ("predict", "predict_gradient")

CHILD = r"""
import json, os, resource, sys
import numpy as np
from pelmo.surrogate_models import _engine

function, threads = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
xt = rng.uniform(0.0, 1.0, (10**6, 2))
yt = rng.standard_normal((10**6, 1))
x = rng.uniform(0.0, 1.0, (64, 2))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
getattr(_engine, function)(xt, yt, x, 2.0, threads=threads, scaled=True)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"added_kib": after - before, "cores": len(os.sched_getaffinity(0))}))
"""


def measure(site: str | None, function: str, threads: int) -> dict:
    env = dict(os.environ)
    if site is not None:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps([function, threads])],
        capture_output=True,
        text=True,
        env=env,
        cwd=tempfile.gettempdir(),  # not the clone, whose pelmo has no built modules
        timeout=600,
        check=False,
    )
    if proc.returncode != 0:
        return {
            "error": proc.stderr.strip().splitlines()[-1]
            if proc.stderr.strip()
            else f"exit {proc.returncode}"
        }
    return json.loads(proc.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--before", help="site directory of an earlier build to measure beside this one")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    builds = [("now", None)] + ([("before", args.before)] if args.before else [])
    print(f"load average at start: {os.getloadavg()}")
    print(f"{'function':18} {'threads':>7} {'build':7} {'peak added MB':>14} {'doubles/point/thread':>21}")
    for function in FUNCTIONS:
        for threads in THREADS:
            added = {name: [] for name, _ in builds}
            errors = {name: None for name, _ in builds}
            cores = os.cpu_count() or 1
            for _ in range(args.rounds):
                for name, site in builds:
                    if name == "before" and threads > 32:
                        errors[name] = "not measured: its 64 threads would take some 7 GB"
                        continue
                    report = measure(site, function, threads)
                    if "error" in report:
                        errors[name] = report["error"]
                    else:
                        added[name].append(report["added_kib"] * 1024)
                        cores = report["cores"]
            for name, _ in builds:
                if not added[name]:
                    print(f"{function:18} {threads:7} {name:7} failed: {errors[name]}")
                    continue
                peak = statistics.median(added[name])
                ran = min(threads, 64, cores) if name == "now" else min(threads, 64)
                per = peak / 8 / 10**6 / ran
                print(f"{function:18} {threads:7} {name:7} {peak / 1e6:14.1f} {per:21.1f}")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
