"""The peak memory of a batch-engine call: a 16 MB model (10**6 training points in two
dimensions) predicting 64 points, by thread count.

Each measurement is a child process that builds the arrays, reads its resident size
(ru_maxrss) and address space (VmSize), makes one call and reads their peaks: the
differences are what the call added at its peak (scratch of every thread and the result;
the address space also the helpers' stacks), reported in MB and in doubles per training
point per thread that ran. Resident is what the call touched; address space what it
reserved, which an RLIMIT_AS counts and the helpers' memory budget too. At p = 2 every row
stays plain; at p = 300 most rows are done again in scaled form, which touches the
scratch of a single row too. With --before SITE an earlier build is measured too, its
children alternating with this build's (A B A B).

    .venv/bin/python benchmarks/engine_memory.py [--before SITE] [--rounds 2]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics

from children import run_child

THREADS = (1, 15, 32, 256)
CASES = (("predict", 2.0), ("predict_gradient", 2.0), ("predict", 300.0), ("predict_gradient", 300.0))

CHILD = r"""
import json, os, resource, sys
import numpy as np
from pelmo.surrogate_models import _engine

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) for line in lines if line.startswith(field + ":"))

function, p, threads = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
xt = rng.uniform(0.0, 1.0, (10**6, 2))
yt = rng.standard_normal((10**6, 1))
x = rng.uniform(0.0, 1.0, (64, 2))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
size_before = status("VmSize")
getattr(_engine, function)(xt, yt, x, p, threads=threads, scaled=True)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"added_kib": after - before, "reserved_kib": status("VmPeak") - size_before,
                  "cores": len(os.sched_getaffinity(0))}))
"""


def measure(site: str | None, function: str, p: float, threads: int) -> dict:
    proc = run_child(CHILD, json.dumps([function, p, threads]), site, timeout=600)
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
    print(
        f"{'function':18} {'p':>4} {'threads':>7} {'build':7} {'resident MB':>12} {'doubles':>8}"
        f" {'reserved MB':>12} {'doubles':>8}   (doubles per training point and thread that ran)"
    )
    for function, p in CASES:
        for threads in THREADS:
            added = {name: [] for name, _ in builds}
            reserved = {name: [] for name, _ in builds}
            errors = {name: None for name, _ in builds}
            cores = os.cpu_count() or 1
            for _ in range(args.rounds):
                for name, site in builds:
                    report = measure(site, function, p, threads)
                    if "error" in report:
                        errors[name] = report["error"]
                    else:
                        added[name].append(report["added_kib"] * 1024)
                        reserved[name].append(report["reserved_kib"] * 1024)
                        cores = report["cores"]
            for name, _ in builds:
                if not added[name]:
                    print(f"{function:18} {p:4g} {threads:7} {name:7} failed: {errors[name]}")
                    continue
                ran = min(threads, 64, cores)
                touched = statistics.median(added[name])
                asked = statistics.median(reserved[name])
                print(
                    f"{function:18} {p:4g} {threads:7} {name:7} {touched / 1e6:12.1f} {touched / 8e6 / ran:8.1f}"
                    f" {asked / 1e6:12.1f} {asked / 8e6 / ran:8.1f}",
                    flush=True,
                )
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
