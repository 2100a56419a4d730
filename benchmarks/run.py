"""Benchmarks of the core, the batch engine and their peers, in one run.

    .venv/bin/python benchmarks/run.py [--quick] [--parts core,bits,engine,threads,call,local] [--plot PATH]

Parts, all by default:
  core     compute_jac and compute_jac_derivs against a NumPy peer and the floor of the work
  bits     where the NumPy peer's bits part from ours (np.power against the C library's pow,
           pairwise against sequential sums)
  engine   the estimator's operations, single thread: the batch engine, the core with the
           estimator's sums, numba peers and the NumPy peer
  threads  the engine and numba's prange peers over 1, 2, 4, 8 and all threads; a call on t
           threads gets t times the rows of a call of the target time on one thread (25 ms,
           8 ms with --quick; each contender calibrated on its own), so that every thread has
           about that much work at every count and a call's fixed costs (waking threads, the
           last blocks) weigh alike; the rows stop where a result would pass 256 MB
           (derivatives at large nx and nt, which then have less work a thread)
  call     the per-call overhead of compute_jac
  powers   the engine at general powers (p = 1.7, 2.5, 5, 16; nx = 1, 3, 10, 30; nt = 1000) against
           numba's loops, plain and fastmath, and the NumPy peers, one thread, ratios of one round
           (general_powers_speed.py)
  growth   time per pair of the engine's predict and predict_gradient against the numba
           loops from nt = 1e3 to 1e7 (nx = 1, 3, 10, 30; p = 2 and 2.5), on one thread and on
           all, each ratio from adjacent measurements (engine twice, numba, engine twice, ...:
           the engine's second call is a loop's, which finds the scratch its helpers keep; its
           first, after the numba loop's, may find fresh memory that the system clears on first
           touch); with the streaming and first-touch bandwidths of the machine
  local    the local model (n_neighbors) against cKDTree with NumPy, scikit-learn's
           KNeighborsRegressor (kd_tree and brute) and photutils (local_bench.py): tree
           build and prediction at nt = 5e4 and 1e6, nx = 2 and 6, k = 8 and 32, on one
           thread and on 8, then the speed-up over one thread at 2, 4 and 8; 20,000
           prediction points (5,000 with --quick), a few minutes. The tables of the README
           and docs/development.md come from local_bench.py itself, with 2e5 points and
           every case
Markdown tables of the results close the run.

Run it after scripts/test or scripts/demo has installed the package; numba and
matplotlib come with the bench extra (see docs/development.md). Where numba or the
engine cannot be imported, their columns are left out with a note. Times are
the best of several rounds, each round measuring every contender of a case in
turn, so that a busy machine slows them alike.
"""

from __future__ import annotations

import argparse
import functools
import os

# The NumPy peer's products go through BLAS, which would otherwise start threads of
# its own and make the single-thread comparison unfair.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import math  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import engine_bench  # noqa: E402
import numba_peers  # noqa: E402
import numpy as np  # noqa: E402
import numpy_peer  # noqa: E402
from native_build import ROOT, bench_module  # noqa: E402

NX = (1, 3, 10, 30)
NT = (100, 1000, 10000)
P = 2.5
KX = 0

GRID_NX = (1, 3, 10, 30)
GRID_NT = (1000, 10000)
GRID_P = (2.0, 2.5)
GRID_THREADS = ("1", "2", "4", "8", "all")
QUICK_NX = (3, 30)
QUICK_NT = (1000,)
QUICK_P = (2.0, 2.5)
QUICK_THREADS = ("1", "4", "all")
PARTS = ("core", "bits", "engine", "threads", "call", "powers", "growth", "local")
GROWTH_NT = (1_000, 10_000, 100_000, 1_000_000, 10_000_000)
QUICK_GROWTH_NT = (1_000, 100_000, 1_000_000)
GROWTH_NX = (1, 3, 10, 30)
QUICK_GROWTH_NX = (3,)
GROWTH_P = (2.0, 2.5)
# The rows of a group, which keep their raw weights (and slopes, with the gradient) from the
# first pass over the training points to the second: 8 bytes a pair, 16 with the gradient.
GROWTH_LANES = 4
GROWTH_KEPT = {"predict": 8, "predict_gradient": 16}
# The scratch of all threads and the training points together at most: larger calls are
# left out of the table.
GROWTH_MEMORY = 11 << 30
# Pairs per call and thread at nx <= 3, fewer in proportion beyond; never fewer rows than a
# group, so that a call at 1e7 training points has 4 rows a thread, as a user's would.
GROWTH_PAIRS = 12_000_000
# Where a row may be bound by the kept values' traffic: from here on they leave every cache.
GROWTH_STREAMED_NT = 100_000
QUICK_GROWTH_PAIRS = 4_000_000


LOCAL_NT = (50_000, 1_000_000)
LOCAL_NX = (2, 6)
LOCAL_K = (8, 32)
LOCAL_THREADS = 8


def local_part(quick, rounds):
    """local_bench's speed and scaling tables on a smaller grid; returns what
    local_bench.summary needs to print the summary again."""
    import local_bench

    describe_load("before the local model")
    speed = argparse.Namespace(
        nt=list(LOCAL_NT),
        nx=list(LOCAL_NX),
        k=list(LOCAL_K),
        points=5_000 if quick else 20_000,
        rounds=min(rounds, 3),
        threads=LOCAL_THREADS,
    )
    print(f"\n== local model: {speed.points} prediction points, p = {local_bench.POWER}")
    results = local_bench.speed(speed)
    print("\n== local model: speed-up of quelvin's predict over one thread")
    local_bench.scaling(
        argparse.Namespace(nt=speed.nt, nx=speed.nx, k=[8], points=speed.points, rounds=speed.rounds)
    )
    return results, speed


def pairs_for(nt, quick):
    """Prediction points per case: 1000, fewer where a case would take long."""
    budget = 100_000 if quick else 1_000_000
    return max(1, min(1000, budget // nt))


best_of = engine_bench.best_of


def per_call(model, baseline, quick):
    """compute_jac(1, x, jac) with nx = nt = 1 against a fast-call function
    that only views and releases the same two arrays."""
    model.setup(1, 1, P, np.array([0.25]))
    x = np.array([0.5])
    jac = np.empty(1)
    calls = 20_000 if quick else 200_000
    method = model.compute_jac
    view_two = baseline.view_two

    def ours():
        for _ in range(calls):
            method(1, x, jac)

    def bare():
        for _ in range(calls):
            view_two(1, x, jac)

    t_ours, t_bare = best_of(5, [ours, bare])
    return t_ours / calls * 1e9, t_bare / calls * 1e9


def describe_machine(engine_note):
    cpu = "unknown CPU"
    flags = set()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name") and cpu == "unknown CPU":
                cpu = line.split(":", 1)[1].strip()
            if line.startswith("flags") and not flags:
                flags = set(line.split(":", 1)[1].split())
    except OSError:
        pass
    libc = " ".join(platform.libc_ver())
    fma = {"avx2", "fma"} <= flags
    paths = "four-lane squares (AVX2, FMA)" if fma else "one square at a time (no AVX2/FMA)"
    print(
        f"machine: {cpu}, {os.cpu_count()} CPUs ({engine_bench.all_threads()} usable); {libc}; "
        f"NumPy {np.__version__}; Python {platform.python_version()}"
    )
    print(f"kernel squared distances: {paths}; glibc pow variant: {'FMA' if fma else 'SSE2/FMA4'}")
    if numba_peers.AVAILABLE:
        print(
            f"numba {numba_peers.VERSION} (llvmlite {_llvmlite_version()}, {numba_peers.numba.config.NUMBA_NUM_THREADS} threads at most)"
        )
    else:
        print(
            f"note: {numba_peers.MISSING}: the numba columns are left out (pip install numba, or the bench extra)"
        )
    print(
        f"batch engine: {'pelmo.surrogate_models._engine' if not engine_note else 'note: ' + engine_note + ': its columns are left out'}"
    )


def _llvmlite_version():
    try:
        import llvmlite

        return llvmlite.__version__
    except ImportError:
        return "?"


def others_running(looks=20, seconds=1.0):
    """Tasks ready to run on the machine, besides this process's thread: the
    mean over some looks at /proc/loadavg (None where it cannot be read)."""
    counts = []
    for _ in range(looks):
        try:
            counts.append(int(Path("/proc/loadavg").read_text().split()[3].split("/")[0]) - 1)
        except (OSError, ValueError, IndexError):
            return None
        time.sleep(seconds / looks)
    return max(0.0, sum(counts) / len(counts))


LOADED = []  # the points of the run at which the machine was found loaded


def describe_load(when, own_threads=False):
    load = os.getloadavg()
    others = others_running()
    cpus = engine_bench.all_threads()
    line = f"load average {when}: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min)"
    if own_threads:
        line += ", this run's own threads included"
    if others is not None:
        line += f"; other tasks running: {others:.1f} (mean of 20 looks over 1 s)"
    print(line)
    if (others or 0.0) >= 1.0 or (load[0] >= 1.0 and not own_threads):
        LOADED.append(when)
        busy = max(others or 0.0, 0.0 if own_threads else load[0])
        print(
            f"note: the machine is loaded (about {busy:.0f} of {cpus} CPUs busy with others' work): times run "
            "high, and threaded rows lose most where their threads and that work exceed the CPUs"
        )
    return load


# The core against the NumPy peer and the floor ------------------------------------


def core_case(PyIDW, floor_probe, nx, nt, n, rounds, rng):
    """compute_jac and compute_jac_derivs against the NumPy peer and the floor."""
    xt = rng.uniform(0.0, 1.0, size=nx * nt)
    x = rng.uniform(0.0, 1.0, size=n * nx)
    model = PyIDW()
    model.setup(nx, nt, P, xt)
    jac = np.empty(n * nt)
    peer = np.empty(n * nt)
    scratch = np.empty(2 * nt)
    pairs = n * nt
    row = {"nx": nx, "nt": nt, "n": n}
    for op, ours_run, peer_run, powers in (
        (
            "compute_jac",
            lambda: model.compute_jac(n, x, jac),
            lambda: numpy_peer.peer_jac(n, nx, nt, P, x, xt, peer),
            1,
        ),
        (
            "compute_jac_derivs",
            lambda: model.compute_jac_derivs(n, KX, x, jac),
            lambda: numpy_peer.peer_jac_derivs(n, KX, nx, nt, P, x, xt, peer),
            2,
        ),
    ):

        def floor_run(powers=powers):
            floor_probe.floor(nx, nt, n, P, x, xt, scratch, powers)

        t_ours, t_peer, t_floor = best_of(rounds, [ours_run, peer_run, floor_run])
        row[op] = {
            "ours": t_ours / pairs * 1e9,
            "peer": t_peer / pairs * 1e9,
            "floor": t_floor / pairs * 1e9,
            "differ": np.count_nonzero(jac.view(np.uint64) != peer.view(np.uint64)) / jac.size,
        }
    return row


def core_table(args, rounds):
    from pelmo.surrogate_models.quelvin import PyIDW

    floor_probe = bench_module("floor_probe")
    print(
        f"\n== compute_jac and compute_jac_derivs: p = {P}, kx = {KX}, best of {rounds} rounds; "
        "ns per (prediction, training) pair\n"
    )
    header = (
        f"{'nx':>3} {'nt':>6} {'n':>5} | {'jac':>7} {'peer':>7} {'peer/us':>7} {'floor':>7} {'us/flr':>6} |"
        f" {'derivs':>7} {'peer':>7} {'peer/us':>7} {'floor':>7} {'us/flr':>6} | peer bits differ"
    )
    print(header)
    print("-" * len(header))
    rng = np.random.default_rng(1)
    results = []
    for nx in NX:
        for nt in NT:
            row = core_case(PyIDW, floor_probe, nx, nt, pairs_for(nt, args.quick), rounds, rng)
            results.append(row)
            j, d = row["compute_jac"], row["compute_jac_derivs"]
            print(
                f"{nx:3d} {nt:6d} {row['n']:5d} | {j['ours']:7.1f} {j['peer']:7.1f} {j['peer'] / j['ours']:7.2f}"
                f" {j['floor']:7.1f} {j['ours'] / j['floor']:6.2f} | {d['ours']:7.1f} {d['peer']:7.1f}"
                f" {d['peer'] / d['ours']:7.2f} {d['floor']:7.1f} {d['ours'] / d['floor']:6.2f} |"
                f" {j['differ']:6.1%} {d['differ']:6.1%}",
                flush=True,
            )
    print(
        "\nfloor: per pair nx chained terms (difference, product, addition into one accumulator) plus the library"
    )
    print("pow calls the result needs: one per pair for compute_jac, two for compute_jac_derivs.")
    print(
        "The NumPy peer is not bit-exact; the last column shows how many of its entries differ from ours, and the"
    )
    print("next part shows where they come from.")
    return results


def plot(results, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"(no plot: matplotlib is not installed; the bench extra brings it, for {path})")
        return
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), sharey=True)
    for ax, op in zip(axes, ("compute_jac", "compute_jac_derivs")):
        for nt in sorted({r["nt"] for r in results}):
            rows = [r for r in results if r["nt"] == nt]
            xs = [r["nx"] for r in rows]
            (line,) = ax.plot(xs, [r[op]["ours"] for r in rows], "o-", label=f"quelvin, nt={nt}")
            ax.plot(
                xs,
                [r[op]["peer"] for r in rows],
                "s--",
                color=line.get_color(),
                alpha=0.6,
                label=f"NumPy peer, nt={nt}",
            )
            ax.plot(xs, [r[op]["floor"] for r in rows], ":", color=line.get_color(), alpha=0.5)
        ax.set_title(f"{op} (dotted: floor)")
        ax.set_xlabel("nx")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(NX, [str(v) for v in NX])
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ns per (prediction, training) pair")
    axes[1].legend(fontsize=7)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot: {path}")


# Where the NumPy peer's bits differ ------------------------------------------------


def bits_table(grid_nx, nt, powers):
    """Where the NumPy peer's entries part from the core's, on a sample of rows."""
    from pelmo.surrogate_models.quelvin import PyIDW

    rng = np.random.default_rng(3)
    exponents = sorted({e for p in powers for e in (-p * 0.5, -p * 0.5 - 1.0)} | {2.0})
    agreement = numpy_peer.power_agreement(exponents, 20_000, rng)
    print(
        "\n== the NumPy peer's bits: np.power against the C library's pow (ctypes) on 20000 doubles over 2^-58 .. 2^58:"
    )
    print("   " + ", ".join(f"x ** {e:g}: {share:.2%} differ" for e, share in agreement.items()))
    print(
        f"\nsample of rows at nt = {nt}, kx = 0: share of values that differ from the core's (squares, sums) or from"
    )
    print(
        "the library's pow on the same inputs (powers); then the share of the peer's entries that differ from ours"
    )
    print(
        "(weights / derivatives) as it is and after swapping in, one after the other, sequential sums, library"
    )
    print("squares and library powers")
    header = (
        f"{'nx':>3} {'p':>4} {'rows':>4} | {'np.square':>9} {'d2 sum':>7} {'pow e':>6} {'pow e-1':>7} {'row sum':>7} |"
        f" {'peer':>13} {'+ seq sums':>13} {'+ lib squares':>13} {'+ lib powers':>13}"
    )
    print(header)
    print("-" * len(header))
    found_all = []
    for p in powers:
        for nx in grid_nx:
            rows = max(4, min(32, 100_000 // (nt * nx)))
            xt = rng.uniform(0.0, 1.0, size=(nt, nx))
            x = rng.uniform(0.0, 1.0, size=(rows, nx))
            model = PyIDW()
            model.setup(nx, nt, p, xt.reshape(-1))
            ours_w = np.empty((rows, nt))
            ours_d = np.empty((rows, nt))
            model.compute_jac(rows, x.reshape(-1), ours_w.reshape(-1))
            model.compute_jac_derivs(rows, 0, x.reshape(-1), ours_d.reshape(-1))
            found, steps = numpy_peer.explain(x, xt, p, ours_w, ours_d)
            found_all.append((nx, p, found, steps))
            f = found
            cells = " ".join(f"{w:6.1%}/{d:6.1%}" for w, d in steps.values())
            print(
                f"{nx:3d} {p:4g} {rows:4d} | {f['squares']:9.2%} {f['d2 sums']:7.1%} {f['power e']:6.2%}"
                f" {f['power e-1']:7.2%} {f['row sums']:7.1%} | {cells}",
                flush=True,
            )
    worst_seq = max(max(s["+ sequential sums"]) for *_, s in found_all)
    peer_least = min(min(s["peer"]) for *_, s in found_all)
    differing = {e: share for e, share in agreement.items() if share > 0}
    agreeing = [e for e, share in agreement.items() if share == 0]
    print(
        f"\nfound: np.power gave the library's bits for every input tried with exponents "
        f"{', '.join(f'{e:g}' for e in agreeing) or 'none'}",
        end="",
    )
    if differing:
        print(
            f", not with {', '.join(f'{e:g} ({s:.2%})' for e, s in differing.items())}: NumPy computes "
            "x ** 2 as x * x and x ** -1 as 1 / x, which differ from the library's pow for those inputs",
            end="",
        )
    print(
        f".\nPairwise sums make most entries differ ({peer_least:.0%} or more of the peer's); with sequential sums "
        f"at most {worst_seq:.1%} still differ, from its squares (np.square, x * x) and those powers."
    )
    return agreement, found_all


# The estimator's operations, single-threaded and threaded --------------------------


def grid(args):
    pick = lambda given, full, quick: tuple(given) if given else (quick if args.quick else full)  # noqa: E731
    return (
        pick(args.nx, GRID_NX, QUICK_NX),
        pick(args.nt, GRID_NT, QUICK_NT),
        pick(args.p, GRID_P, QUICK_P),
        pick(args.threads, GRID_THREADS, QUICK_THREADS),
    )


def fmt(value, width=8, digits=1):
    return f"{'-':>{width}}" if value is None or not math.isfinite(value) else f"{value:{width}.{digits}f}"


def lookup(ns, op, impl):
    return ns.get((op, impl))


def ratio(a, b):
    return None if a is None or b is None else a / b


def engine_part(cases, engine, rounds, target):
    impls = [i for i in engine_bench.IMPLS if i != "engine" or engine]
    impls = [i for i in impls if i != "numba" or numba_peers.AVAILABLE]
    print(
        f"\n== the estimator's operations, single thread: ns per (prediction, training) pair, best of {rounds} rounds"
    )
    print(
        "core: PyIDW and the estimator's sums (derivatives and gradients: one compute_jac_derivs per coordinate);"
    )
    if engine:
        print("engine: pelmo.surrogate_models._engine with threads=1;")
    if numba_peers.AVAILABLE:
        print("numba: plain @njit loops with math.pow and squares d * d;")
    print("NumPy: the peer above, products by BLAS (on one thread).")
    print("differs: share of entries whose bits differ from the core's")
    results = []
    for case in cases:
        ns, bits = engine_bench.single_thread(case, engine, rounds, target)
        get = functools.partial(lookup, ns)
        print(f"\nnx = {case.nx}, nt = {case.nt}, p = {case.p:g}, ny = {case.ny}")
        head = f"  {'op':<22}" + "".join(f"{i:>9}" for i in impls)
        if engine:
            head += f" | {'eng/numba':>9} {'eng/core':>8}"
        head += " | differs: " + " ".join(f"{i:>7}" for i in impls if i != "core")
        print(head)
        for op in engine_bench.OPS:
            if not any((op, i) in ns for i in impls):
                continue
            line = f"  {engine_bench.OP_NAMES[op]:<22}" + "".join(fmt(get(op, i), 9) for i in impls)
            if engine:
                line += f" | {fmt(ratio(get(op, 'engine'), get(op, 'numba')), 9, 2)}"
                line += f" {fmt(ratio(get(op, 'engine'), get(op, 'core')), 8, 2)}"
            line += " |          " + " ".join(
                f"{bits[op, i]:7.2%}" if (op, i) in bits else f"{'-':>7}" for i in impls if i != "core"
            )
            print(line)
        jac = get("W", "core")
        print(
            "  gradient / prediction: "
            + ", ".join(f"{i} {fmt(ratio(get('g', i), get('y', i)), 0, 2)}" for i in impls if get("g", i))
            + "; all derivatives / one compute_jac: "
            + ", ".join(f"{i} {fmt(ratio(get('D', i), jac), 0, 2)}" for i in impls if get("D", i)),
            flush=True,
        )
        results.append((case, ns, bits))
    return results


def threads_part(cases, engine, rounds, target, counts):
    print(
        f"\n== threads: ns per pair at {', '.join(map(str, counts))} threads (best of {rounds}); speed-up over one "
        "thread and efficiency (speed-up / threads); rows of a call at one thread and at the most threads"
    )
    describe_load("before the threaded rows")
    head = (
        f"{'nx':>3} {'nt':>6} {'p':>4} {'op':<17} {'impl':<6} {'rows':>5} {'at ' + str(counts[-1]):>6} |"
        + "".join(f"{'t=' + str(t):>8}" for t in counts)
        + " |"
        + "".join(f"{'x' + str(t) + ' (eff)':>14}" for t in counts[1:])
    )
    print(head)
    print("-" * len(head))
    results = []
    for case in cases:
        out = engine_bench.threaded(case, engine, rounds, target, counts)
        for (op, impl), (rows, times) in out.items():
            speed = [times[0] / t for t in times]
            print(
                f"{case.nx:3d} {case.nt:6d} {case.p:4g} {engine_bench.OP_NAMES[op]:<17} {impl:<6} {rows[0]:5d}"
                f" {rows[-1]:6d} |"
                + "".join(fmt(t, 8) for t in times)
                + " |"
                + "".join(f"{s:7.2f} ({s / t:4.0%})" for s, t in zip(speed[1:], counts[1:])),
                flush=True,
            )
        results.append((case, out))
    return results


def stream_bandwidth(threads, megabytes=256, rounds=3):
    """Bytes per second of writing and then reading back arrays far larger than the caches,
    one per thread side by side (NumPy releases the interpreter lock for both)."""
    from concurrent.futures import ThreadPoolExecutor

    arrays = [np.empty(megabytes << 17) for _ in range(threads)]

    def stream(a):
        a.fill(1.0)
        return float(a.sum())

    best = math.inf
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(stream, arrays))
        for _ in range(rounds):
            start = time.perf_counter()
            list(pool.map(stream, arrays))
            best = min(best, time.perf_counter() - start)
    return 2 * sum(a.nbytes for a in arrays) / best


def first_touch_bandwidth(threads, megabytes=256, rounds=3):
    """Bytes per second of writing arrays just allocated, one per thread side by side: the
    system clears each fresh page on its first touch, as it does for a call's fresh scratch.
    The median of the rounds, since this machine's rate varies from round to round."""
    from concurrent.futures import ThreadPoolExecutor

    def touch(_):
        a = np.empty(megabytes << 17)
        a.fill(1.0)
        return a.nbytes

    times = []
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(touch, range(threads)))
        for _ in range(rounds):
            start = time.perf_counter()
            total = sum(pool.map(touch, range(threads)))
            times.append(time.perf_counter() - start)
    return total / statistics.median(times)


def kept_traffic_bounds(counts, nt=1_000_000, rounds=3):
    """ns per pair and thread of the kept values' memory traffic alone (written past the caches and
    read back, four rows a group, next to no arithmetic; benchmarks/native/kept_traffic.cpp), for
    `predict` (one value per row and training point) and the gradient (two), at each thread count."""
    traffic = bench_module("kept_traffic").traffic
    groups = max(1, GROWTH_PAIRS // (4 * nt))
    return {
        t: {op: traffic(t, nt, GROWTH_KEPT[op] // 8, groups, rounds) for op in GROWTH_KEPT} for t in counts
    }


def growth_part(engine, rounds, quick):
    """ns per pair of the engine and the numba loop, and their ratios taken from adjacent
    measurements, over nt and nx, at one thread and at all threads."""
    if engine is None or not numba_peers.AVAILABLE:
        print("\n(no growth table: it needs both the engine and numba)")
        return None
    cpus = engine_bench.all_threads()
    counts = (1, cpus) if cpus > 1 else (1,)
    nts = QUICK_GROWTH_NT if quick else GROWTH_NT
    nxs = QUICK_GROWTH_NX if quick else GROWTH_NX
    print(
        f"\n== growth: ns per pair over nt (nx = {', '.join(map(str, nxs))}; ny = 1), engine and numba loop, at 1 and "
        f"{cpus} threads; median over {rounds} adjacent pairs of calls of engine / numba"
    )
    describe_load("before the growth table")
    stream = {t: stream_bandwidth(t) for t in counts}
    touch = {t: first_touch_bandwidth(t) for t in counts}
    kept = kept_traffic_bounds(counts)
    print(
        "memory: "
        + "; ".join(
            f"{t} thread{'s' if t > 1 else ''}: streaming write and read {stream[t] / 1e9:.1f} GB/s, "
            f"first touch of fresh memory {touch[t] / 1e9:.1f} GB/s"
            for t in counts
        )
    )
    print(
        "kept values' traffic alone, ns per pair and thread: "
        + "; ".join(
            f"{t} thread{'s' if t > 1 else ''}: predict {kept[t]['predict']:.2f}, gradient "
            f"{kept[t]['predict_gradient']:.2f}"
            for t in counts
        )
    )
    rng = np.random.default_rng(5)
    results = []
    for threads in counts:
        numba_peers.numba.set_num_threads(threads)
        peer = numba_peers.serial if threads == 1 else numba_peers.parallel
        for nx in nxs:
            pairs = (QUICK_GROWTH_PAIRS if quick else GROWTH_PAIRS) * 3 // max(nx, 3)
            for nt in nts:
                rows = max(GROWTH_LANES, pairs // nt // GROWTH_LANES * GROWTH_LANES) * threads
                xt = rng.uniform(-1.0, 1.0, (nt, nx))
                yt = rng.standard_normal((nt, 1))
                x = rng.uniform(-1.0, 1.0, (rows, nx))
                for p in GROWTH_P:
                    for op in ("predict", "predict_gradient"):
                        scratch = GROWTH_LANES * nt * GROWTH_KEPT[op]
                        if threads * scratch + xt.nbytes > GROWTH_MEMORY:
                            print(
                                f"  t={threads:<3d} nx={nx:<3d} nt={nt:<9d} p={p:<4g} {op:<17} left out: scratch and "
                                "training points beyond 11 GiB"
                            )
                            continue
                        out = np.empty((rows, 1) if op == "predict" else (rows, nx, 1))
                        ours = functools.partial(getattr(engine, op), xt, yt, x[:rows], p, threads=threads)
                        theirs = functools.partial(getattr(peer, op), xt[:1000], yt[:1000], x[:4], p, out[:4])
                        theirs()  # compiled once, on small arrays
                        theirs = functools.partial(getattr(peer, op), xt, yt, x[:rows], p, out)
                        # A round: the engine twice, one call after the other (the second is a
                        # loop's call, as an optimiser makes them, and finds the scratch its
                        # helpers keep), then the numba loop.
                        times = {"cold": [], "engine": [], "numba": []}
                        for _ in range(rounds):
                            for name, fn in (("cold", ours), ("engine", ours), ("numba", theirs)):
                                start = time.perf_counter()
                                fn()
                                times[name].append(time.perf_counter() - start)
                        per_pair = {k: min(v) / (rows * nt) * 1e9 * threads for k, v in times.items()}
                        r = statistics.median(a / b for a, b in zip(times["engine"], times["numba"]))
                        results.append(
                            (
                                threads,
                                nx,
                                nt,
                                p,
                                op,
                                rows,
                                per_pair["engine"],
                                per_pair["numba"],
                                r,
                                per_pair["cold"],
                            )
                        )
                        print(
                            f"  t={threads:<3d} nx={nx:<3d} nt={nt:<9d} p={p:<4g} {op:<17} rows {rows:<6d} engine "
                            f"{per_pair['engine']:7.2f} (first after the peer {per_pair['cold']:7.2f})  numba "
                            f"{per_pair['numba']:7.2f} ns/pair a thread  engine/numba {r:5.2f}",
                            flush=True,
                        )
                del xt, yt, x
    numba_peers.numba.set_num_threads(numba_peers.numba.config.NUMBA_NUM_THREADS)
    return results, stream, touch, kept, counts


def markdown_growth(growth):
    if not growth:
        return
    results, stream, touch, kept, counts = growth
    nts = sorted({r[2] for r in results})
    print(
        "\n| threads | nx | p | function | "
        + " | ".join(f"nt = {nt:.0e}".replace("e+0", "e") for nt in nts)
        + " |"
    )
    print("|---|---|---|---|" + "---|" * len(nts))
    for threads in counts:
        for nx in sorted({r[1] for r in results}):
            for p in GROWTH_P:
                for op in ("predict", "predict_gradient"):
                    cells = {
                        r[2]: r
                        for r in results
                        if r[0] == threads and r[1] == nx and r[3] == p and r[4] == op
                    }
                    if not cells:
                        continue
                    best = min(c[6] for c in cells.values())

                    bound = kept[threads][op]

                    def cell(c, best=best, bound=bound):
                        text = f"{c[6]:.1f} ({c[6] / best:.2f}; {c[8]:.2f})"
                        # Where the kept values' traffic alone takes longer than the row's best,
                        # the call is bound by memory: its time over that bound.
                        if bound > best and c[2] >= GROWTH_STREAMED_NT:
                            text += f" · bound {bound:.1f} ({c[6] / bound:.2f})"
                        # The first call after the peer's, where it paid more than a loop's call.
                        return text + (
                            f" · first {c[9]:.1f} ({c[9] / best:.2f})" if c[9] > 1.1 * c[6] else ""
                        )

                    print(
                        f"| {threads} | {nx} | {p:g} | `{op}` | "
                        + " | ".join(cell(c) if (c := cells.get(nt)) else "-" for nt in nts)
                        + " |"
                    )
    print(
        "\nns per pair and thread of the engine in a loop of calls (its time over its best for the row; engine / "
        "numba loop); \"first\": the engine's first call after the numba loop's, where it took over 1.1 times a "
        "loop's call (its time over the row's best). The kept values' traffic alone, written past the caches "
        "and read back with next to no arithmetic, takes "
        + "; ".join(
            f"{kept[t]['predict']:.1f} (predict) and {kept[t]['predict_gradient']:.1f} (gradient) ns per pair on {t} "
            f"thread{'s' if t > 1 else ''} (streaming write and read {stream[t] / 1e9:.1f} GB/s); their first "
            "touch, once a call, "
            f"{GROWTH_KEPT['predict'] / touch[t] * t * 1e9:.1f} and "
            f"{GROWTH_KEPT['predict_gradient'] / touch[t] * t * 1e9:.1f} ns per pair with one group a thread "
            f"({touch[t] / 1e9:.1f} GB/s)"
            for t in counts
        )
        + "."
    )


# Markdown ----------------------------------------------------------------------------


def markdown_core(results):
    print(
        "\n| nx | nt | `compute_jac` | NumPy peer | × floor | `compute_jac_derivs` | NumPy peer | × floor |"
    )
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        j, d = r["compute_jac"], r["compute_jac_derivs"]
        print(
            f"| {r['nx']} | {r['nt']} | {j['ours']:.0f} | {j['peer']:.0f} | {j['ours'] / j['floor']:.2f} |"
            f" {d['ours']:.0f} | {d['peer']:.0f} | {d['ours'] / d['floor']:.2f} |"
        )


def markdown_engine(single, threads, engine, counts):
    """One row per case: ns per pair of predict and predict_gradient by every
    contender, then the ratios, the thread speed-up and the differing bits."""
    impls = [
        i
        for i in ("engine", "numba", "core", "NumPy")
        if (i != "engine" or engine) and (i != "numba" or numba_peers.AVAILABLE)
    ]
    main = "engine" if engine else ("numba" if numba_peers.AVAILABLE else "core")
    threaded = {(c.nx, c.nt, c.p): out for c, out in threads or ()}
    top = counts[-1] if counts else 1

    def pair(ns, op_a, impl_a, op_b, impl_b):
        return fmt(ratio(ns.get((op_a, impl_a)), ns.get((op_b, impl_b))), 0, 2).strip()

    def speed_up(case, impl):
        rows_times = threaded.get((case.nx, case.nt, case.p), {}).get(("y", impl))
        if not rows_times:
            return "-"
        one, *more = rows_times[1]
        return ", ".join(f"{one / t:.1f}" for t in more)

    columns = [
        ("nx", lambda case, ns, bits: str(case.nx)),
        ("nt", lambda case, ns, bits: str(case.nt)),
        ("p", lambda case, ns, bits: f"{case.p:g}"),
    ]
    for op, title in (("y", "`predict`"), ("g", "`predict_gradient`")):
        columns += [
            (f"{title} {i}", lambda case, ns, bits, op=op, i=i: fmt(ns.get((op, i)), 0, 0).strip())
            for i in impls
        ]
    for other in ("numba", "core"):
        if engine and other in impls:
            columns.append(
                (
                    f"engine / {other} (weights, `predict`, gradient)",
                    lambda case, ns, bits, other=other: ", ".join(
                        pair(ns, op, "engine", op, other) for op in ("W", "y", "g")
                    ),
                )
            )
    columns += [
        (f"gradient / prediction ({main})", lambda case, ns, bits: pair(ns, "g", main, "y", main)),
        (
            f"all derivatives / `compute_jac` ({main})",
            lambda case, ns, bits: pair(ns, "D", main, "W", "core"),
        ),
    ]
    if threaded and top > 1:
        columns += [
            (
                f"{i} `predict` speed-up at {', '.join(map(str, counts[1:]))} threads",
                lambda case, ns, bits, i=i: speed_up(case, i),
            )
            for i in ("engine", "numba")
            if i in impls
        ]
    for peer in ("numba", "NumPy"):
        if peer in impls:
            columns.append(
                (
                    f"{peer} entries differing (`predict`, gradient)",
                    lambda case, ns, bits, peer=peer: (
                        f"{bits.get(('y', peer), 0):.2%}, {bits.get(('g', peer), 0):.2%}"
                    ),
                )
            )
    print("\n| " + " | ".join(title for title, _ in columns) + " |")
    print("|" + "---|" * len(columns))
    for case, ns, bits in single:
        print("| " + " | ".join(cell(case, ns, bits) for _, cell in columns) + " |")


def markdown_threads(threads, counts):
    """Per operation and contender: the speed-up over one thread at each thread
    count, median and range over the cases, and the median ns per pair on one
    thread and on the most threads."""
    if not threads or len(counts) < 2:
        return
    speed_ups = {}
    for _, out in threads:
        for (op, impl), (_, times) in out.items():
            speed_ups.setdefault((op, impl), []).append(times)
    print(
        "\n| operation | contender | ns per pair, 1 thread | ns per pair, "
        f"{counts[-1]} threads | "
        + " | ".join(f"speed-up at {t} (lowest to highest)" for t in counts[1:])
        + " |"
    )
    print("|" + "---|" * (4 + len(counts) - 1))
    for op in engine_bench.THREADED_OPS:
        for impl in ("engine", "numba"):
            rows = speed_ups.get((op, impl))
            if not rows:
                continue
            cells = []
            for k in range(1, len(counts)):
                ups = sorted(times[0] / times[k] for times in rows)
                cells.append(f"{statistics.median(ups):.1f} ({ups[0]:.1f} to {ups[-1]:.1f})")
            one = statistics.median(times[0] for times in rows)
            top = statistics.median(times[-1] for times in rows)
            print(
                f"| `{engine_bench.OP_NAMES[op]}` | {impl} | {one:.1f} | {top:.1f} | "
                + " | ".join(cells)
                + " |"
            )


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--quick", action="store_true", help="a small grid, fewer points and rounds (about a minute)"
    )
    parser.add_argument("--rounds", type=int, default=None, help="rounds per case (default 5, quick 3)")
    parser.add_argument("--parts", default=",".join(PARTS), help=f"comma-separated, of {', '.join(PARTS)}")
    parser.add_argument("--nx", type=int, nargs="+", help="engine grid: coordinates")
    parser.add_argument("--nt", type=int, nargs="+", help="engine grid: training points")
    parser.add_argument("--p", type=float, nargs="+", help="engine grid: distance powers")
    parser.add_argument(
        "--threads", nargs="+", help="thread counts of the threaded rows ('all' for every CPU)"
    )
    parser.add_argument("--ny", type=int, default=1, help="training outputs per point (default 1)")
    parser.add_argument("--plot", type=Path, default=ROOT / "build" / "benchmarks" / "time_per_pair.png")
    args = parser.parse_args()
    parts = [p.strip() for p in args.parts.split(",") if p.strip()]
    unknown = sorted(set(parts) - set(PARTS))
    if unknown:
        parser.error(f"unknown parts: {', '.join(unknown)}")
    rounds = args.rounds or (3 if args.quick else 5)
    target = 0.008 if args.quick else 0.025
    started = time.perf_counter()

    engine, engine_note = engine_bench.load_engine()
    describe_machine(engine_note)
    describe_load("at start")
    grid_nx, grid_nt, grid_p, grid_threads = grid(args)
    counts = engine_bench.thread_counts(grid_threads)

    core_results = core_table(args, rounds) if "core" in parts else None
    if core_results is not None:
        plot(core_results, args.plot)
    if "bits" in parts:
        bits_table(grid_nx, min(grid_nt), sorted(set(grid_p) | {2.0, 2.5}))

    single = threads = None
    if "engine" in parts or "threads" in parts:
        rng = np.random.default_rng(2)
        cases = [
            engine_bench.Case(nx, nt, p, args.ny, max(4 * max(counts), math.ceil(2_000_000 / nt)), rng)
            for nx in grid_nx
            for nt in grid_nt
            for p in grid_p
        ]
        if "engine" in parts:
            single = engine_part(cases, engine, rounds, target)
        if "threads" in parts:
            if engine or numba_peers.AVAILABLE:
                threads = threads_part(cases, engine, rounds, target, counts)
                if numba_peers.AVAILABLE:
                    print(f"numba threading layer: {numba_peers.numba.threading_layer()}")
            else:
                print("\n(no threaded rows: neither the engine nor numba can be imported)")

    if "call" in parts:
        from pelmo.surrogate_models.quelvin import PyIDW

        baseline = bench_module("call_baseline")
        t_call, t_bare = per_call(PyIDW(), baseline, args.quick)
        print(
            f"\nper call, compute_jac(1, x, jac) with nx = nt = 1: {t_call:.0f} ns; a bare fast-call function that "
            f"views and releases the two arrays: {t_bare:.0f} ns ({t_call / t_bare:.2f}x)"
        )

    if "powers" in parts:
        import general_powers_speed

        print("\n== general powers: the engine against its peers, one thread")
        general_powers_speed.table(
            general_powers_speed.POWERS, general_powers_speed.NXS, 1000, rounds if args.quick else 9, target
        )

    growth = growth_part(engine, rounds, args.quick) if "growth" in parts else None
    local = local_part(args.quick, rounds) if "local" in parts else None

    if core_results or single or threads or growth or local:
        print("\n== Markdown (ns per pair)")
    if core_results:
        markdown_core(core_results)
    if single:
        markdown_engine(single, threads, engine, counts)
    markdown_threads(threads, counts)
    markdown_growth(growth)
    if local:
        import local_bench

        local_bench.summary(*local)
    print()
    describe_load("at end", own_threads=threads is not None)
    if LOADED:
        print(f"the machine was loaded ({', '.join(LOADED)}): read the ratios rather than the last digits")
    print(f"run took {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
