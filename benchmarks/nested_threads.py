"""Nested parallelism: GridSearchCV(n_jobs=-1) over IDWRegressor(n_jobs=-1), against each alone.

Each configuration runs in a fresh process (so that no pool of workers or threads is left from an
earlier one) while this process counts, every 10 ms, the threads of that process and all its
descendants (loky's workers among them) from /proc. The configurations alternate (A B C D A B C D
...), and the table gives the median wall time and the highest thread count over the rounds,
with the load average.

    .venv/bin/python benchmarks/nested_threads.py             # about 1 minute
    .venv/bin/python benchmarks/nested_threads.py --rounds 5

"Nested, every worker all cores" sets OMP_NUM_THREADS to the machine's core count before the
search starts: loky then passes that on to its workers instead of their share, and
n_jobs=-1 takes every core in every worker, as it did before the engine took the worker's share.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

CHILD = r"""
import sys, time
import numpy as np
from sklearn.model_selection import GridSearchCV
from pelmo.surrogate_models import IDWRegressor
outer, inner = int(sys.argv[1]), None if sys.argv[2] == "None" else int(sys.argv[2])
rng = np.random.default_rng(3)
X = rng.random((4000, 5))
y = np.sin(X @ np.arange(1.0, 6.0))
start = time.perf_counter()
search = GridSearchCV(IDWRegressor(n_jobs=inner), {"p": [1.0, 2.0, 3.0, 4.0, 6.0, 8.0]}, cv=5, n_jobs=outer)
search.fit(X, y)
print(time.perf_counter() - start)
"""

CONFIGURATIONS = [
    ("nested: search -1 over estimator -1", "-1", "-1", {}),
    ("search alone: -1 over estimator None", "-1", "None", {}),
    ("estimator alone: search 1 over estimator -1", "1", "-1", {}),
    ("nested, every worker all cores", "-1", "-1", {"OMP_NUM_THREADS": str(os.cpu_count())}),
]


def tree_threads(root: int) -> int:
    """Threads of ``root`` and every descendant of it, from /proc."""
    parents: dict[int, int] = {}
    threads: dict[int, int] = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            stat = Path(entry.path, "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        pid = int(entry.name)
        parents[pid] = int(fields[1])
        threads[pid] = int(fields[17])
    total, stack = 0, [root]
    children: dict[int, list[int]] = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    while stack:
        pid = stack.pop()
        total += threads.get(pid, 0)
        stack.extend(children.get(pid, ()))
    return total


def run(outer: str, inner: str, extra_env: dict[str, str]) -> tuple[float, int]:
    env = dict(os.environ, **extra_env)
    if not extra_env:
        env.pop("OMP_NUM_THREADS", None)
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD, outer, inner], stdout=subprocess.PIPE, text=True, env=env, cwd="/"
    )
    peak = 0
    done = threading.Event()

    def watch() -> None:
        nonlocal peak
        while not done.is_set():
            peak = max(peak, tree_threads(proc.pid))
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    out, _ = proc.communicate()
    done.set()
    watcher.join()
    if proc.returncode != 0:
        raise RuntimeError(f"the search failed ({proc.returncode})")
    return float(out.strip().splitlines()[-1]), peak


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    load_before = os.getloadavg()[0]
    walls: dict[str, list[float]] = {name: [] for name, *_ in CONFIGURATIONS}
    peaks: dict[str, int] = {name: 0 for name, *_ in CONFIGURATIONS}
    for _ in range(args.rounds):
        for name, outer, inner, extra_env in CONFIGURATIONS:
            wall, peak = run(outer, inner, extra_env)
            walls[name].append(wall)
            peaks[name] = max(peaks[name], peak)
    print(
        f"{os.cpu_count()} cores; GridSearchCV over 6 powers x 5 folds of 4000 points in 5 dimensions; "
        f"{args.rounds} rounds; load average {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end"
    )
    print(f"{'configuration':46} {'wall (median)':>14} {'peak threads':>13}")
    for name, *_ in CONFIGURATIONS:
        print(f"{name:46} {statistics.median(walls[name]):12.2f} s {peaks[name]:13d}")


if __name__ == "__main__":
    main()
