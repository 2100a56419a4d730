"""How long the batch engine takes to raise KeyboardInterrupt after SIGINT.

For each shape of the table, a child process starts the call again and again and sends
itself SIGINT at a random moment of it (uniform over the middle of the call's duration);
it measures the time from the signal to the exception, the processor time the process
used in the 200 ms after the exception (no thread may still compute), and checks that
the next call gives the bits of an uninterrupted one. Reported: the median and the
largest latency per shape, with the load average of the machine.

    .venv/bin/python benchmarks/interrupt_latency.py [--rounds 3] [--per-child 4]
        [--before SITE] [--only NAME ...]

--before SITE measures an earlier build as well (a directory with the package
`pelmo`, e.g. made by `pip install --target SITE` from an earlier revision): the
children of both builds alternate, A B A B, so that both see the same load.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
from pathlib import Path

from children import run_child

ROOT = Path(__file__).resolve().parent.parent

# name, nt, nx, n, ny, p, threads, function, scaled
SHAPES = [
    ("plain, 1 thread", 2000, 3, 20_000, 1, 2.5, 1, "predict_gradient", False),
    ("plain, 4 threads", 2000, 3, 60_000, 1, 2.5, 4, "predict_gradient", False),
    ("plain, 15 threads", 2000, 3, 200_000, 1, 2.5, 15, "predict", False),
    ("scaled p=300, 4 threads", 2000, 3, 10_000, 1, 300.0, 4, "predict", True),
    ("scaled p=300, 15 threads", 20_000, 2, 2_000, 1, 300.0, 15, "predict_gradient", True),
    ("grouped rows p=300, 1 thread", 100_000, 3, 50, 1, 300.0, 1, "predict", True),
    ("long rows, 4 threads", 1_000_000, 1, 200, 1, 2.0, 4, "predict", False),
    ("long scaled rows, 1 thread", 1_000_000, 1, 10, 1, 300.0, 1, "predict", True),
]

CHILD = r"""
import json, os, random, signal, sys, threading, time
import numpy as np
from pelmo.surrogate_models import _engine

nt, nx, n, ny, p, threads, function, scaled, repeats, seed = json.loads(sys.argv[1])
rng = np.random.default_rng(seed)
xt = rng.uniform(-1.0, 1.0, (nt, nx))
yt = rng.standard_normal((nt, ny))
x = rng.uniform(-1.0, 1.0, (n, nx))
call = getattr(_engine, function)
small = x[:64]
expected = call(xt, yt, small, p, threads=threads, scaled=scaled)
call(xt, yt, x, p, threads=threads, scaled=scaled)  # starts the pool's threads
start = time.monotonic()
call(xt, yt, x, p, threads=threads, scaled=scaled)
duration = time.monotonic() - start
pick = random.Random(seed)
results = []
for _ in range(repeats):
    sent = []
    delay = pick.uniform(0.1, 0.8) * duration
    def send():
        time.sleep(delay)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    sender = threading.Thread(target=send)
    sender.start()
    returned = False
    try:
        call(xt, yt, x, p, threads=threads, scaled=scaled)
        returned = True
        sender.join()
        time.sleep(0.5)  # the call ended first: the interrupt comes here
    except KeyboardInterrupt:
        pass
    caught = None if returned else time.monotonic()
    sender.join()
    before = time.process_time()
    time.sleep(0.2)
    idle_cpu = time.process_time() - before
    again = call(xt, yt, small, p, threads=threads, scaled=scaled)
    same = bool((again.view(np.uint64) == expected.view(np.uint64)).all())
    results.append({
        "latency": None if caught is None else caught - sent[0],
        "idle_cpu": idle_cpu,
        "same_after": same,
    })
print(json.dumps({"duration": duration, "results": results}))
"""


def measure_latencies(site: str | None, shape: tuple, repeats: int, seed: int) -> dict:
    _, nt, nx, n, ny, p, threads, function, scaled = shape
    args = json.dumps([nt, nx, n, ny, p, threads, function, scaled, repeats, seed])
    proc = run_child(CHILD, args, site, timeout=900)
    if proc.returncode != 0:
        raise RuntimeError(f"child failed for {shape[0]}:\n{proc.stderr}")
    return json.loads(proc.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--per-child", type=int, default=4)
    parser.add_argument("--before", help="site directory of an earlier build to measure beside this one")
    parser.add_argument("--only", nargs="*", help="names of the shapes to measure")
    args = parser.parse_args()
    builds = [("now", None)] + ([("before", args.before)] if args.before else [])
    shapes = [s for s in SHAPES if not args.only or s[0] in args.only]
    print(f"load average at start: {os.getloadavg()}")
    header = (
        f"{'shape':32} {'build':7} {'call s':>7} {'median ms':>10} {'max ms':>8} {'idle cpu ms':>12} right"
    )
    print(header)
    for shape in shapes:
        collected = {name: [] for name, _ in builds}
        durations = {name: [] for name, _ in builds}
        for round_ in range(args.rounds):
            for name, site in builds:  # adjacent children of both builds: A B A B
                report = measure_latencies(site, shape, args.per_child, seed=1000 * round_ + 7)
                durations[name].append(report["duration"])
                collected[name].extend(report["results"])
        for name, _ in builds:
            results = collected[name]
            latencies = [r["latency"] * 1000 for r in results if r["latency"] is not None]
            missed = len(results) - len(latencies)
            idle = max(r["idle_cpu"] for r in results) * 1000
            right = all(r["same_after"] for r in results)
            median = f"{statistics.median(latencies):10.1f}" if latencies else f"{'-':>10}"
            largest = f"{max(latencies):8.1f}" if latencies else f"{'-':>8}"
            note = f" ({missed} calls ended before the signal)" if missed else ""
            print(
                f"{shape[0]:32} {name:7} {statistics.median(durations[name]):7.2f} {median} {largest}"
                f" {idle:12.1f} {right}{note}"
            )
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
