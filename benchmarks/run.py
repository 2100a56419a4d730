"""Benchmarks of compute_jac and compute_jac_derivs, side by side with a NumPy
peer, the floor of the work and the per-call overhead, in one run.

    .venv/bin/python benchmarks/run.py [--quick] [--plot PATH]

Run it after scripts/test or scripts/demo has installed the package. Times are
the best of several rounds, each round measuring every contender of a case in
turn, so that a busy machine slows them alike.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

from native_build import BENCH_DIR, EXACT_FLAGS, ROOT, build_module

NX = (1, 3, 10, 30)
NT = (100, 1000, 10000)
P = 2.5
KX = 0
PEER_CHUNK = 1 << 17  # elements of the (rows, nt, nx) difference block per step


def pairs_for(nt, quick):
    """Prediction points per case: 1000, fewer where a case would take long."""
    budget = 100_000 if quick else 1_000_000
    return max(1, min(1000, budget // nt))


def best_of(rounds, contenders):
    """Best time (seconds) of each contender over rounds, taken in turn."""
    best = [float("inf")] * len(contenders)
    for _ in range(rounds):
        for i, run in enumerate(contenders):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def peer_jac(n, nx, nt, p, x, xt, out):
    """What a NumPy user writes instead: broadcasting over chunks of rows."""
    points, training, rows_out = x.reshape(n, nx), xt.reshape(nt, nx), out.reshape(n, nt)
    e = -p * 0.5
    rows = max(1, PEER_CHUNK // max(1, nt * nx))
    with np.errstate(all="ignore"):
        for a in range(0, n, rows):
            b = min(n, a + rows)
            d2 = np.square(points[a:b, None, :] - training[None, :, :]).sum(axis=2)
            w = np.power(d2, e)
            block = w / w.sum(axis=1, keepdims=True)
            hit = d2 == 0.0
            hit_rows = hit.any(axis=1)
            if hit_rows.any():
                block[hit_rows] = 0.0
                block[hit_rows, hit[hit_rows].argmax(axis=1)] = 1.0
            rows_out[a:b] = block


def peer_jac_derivs(n, kx, nx, nt, p, x, xt, out):
    points, training, rows_out = x.reshape(n, nx), xt.reshape(nt, nx), out.reshape(n, nt)
    e = -p * 0.5
    rows = max(1, PEER_CHUNK // max(1, nt * nx))
    with np.errstate(all="ignore"):
        for a in range(0, n, rows):
            b = min(n, a + rows)
            diff = points[a:b, None, :] - training[None, :, :]
            d2 = np.square(diff).sum(axis=2)
            w = np.power(d2, e)
            dw = np.power(d2, e - 1.0) * e * (2.0 * diff[:, :, kx])
            s = w.sum(axis=1, keepdims=True)
            ds = dw.sum(axis=1, keepdims=True)
            block = (s * dw - ds * w) / np.power(s, 2.0)
            block[(d2 == 0.0).any(axis=1)] = 0.0
            rows_out[a:b] = block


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


def describe_machine():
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
    paths = "four-lane squares (AVX2, FMA)" if {"avx2", "fma"} <= flags else "one square at a time (no AVX2/FMA)"
    print(f"machine: {cpu}, {os.cpu_count()} CPUs; {libc}; NumPy {np.__version__}; Python {platform.python_version()}")
    print(f"kernel squared distances: {paths}; glibc pow variant: "
          f"{'FMA' if {'avx2', 'fma'} <= flags else 'SSE2/FMA4'}")


def plot(results, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"(no plot: matplotlib is not installed; pip install matplotlib to get {path})")
        return
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), sharey=True)
    for ax, op in zip(axes, ("compute_jac", "compute_jac_derivs")):
        for nt in sorted({r["nt"] for r in results}):
            rows = [r for r in results if r["nt"] == nt]
            xs = [r["nx"] for r in rows]
            line, = ax.plot(xs, [r[op]["ours"] for r in rows], "o-", label=f"quelvin, nt={nt}")
            ax.plot(xs, [r[op]["peer"] for r in rows], "s--", color=line.get_color(), alpha=0.6,
                    label=f"NumPy peer, nt={nt}")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer prediction points and rounds")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per case (default 5, quick 3)")
    parser.add_argument("--plot", type=Path, default=ROOT / "build" / "benchmarks" / "time_per_pair.png")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 5)

    from pelmo.surrogate_models.quelvin import PyIDW

    floor_probe = build_module("floor_probe", BENCH_DIR / "native" / "floor_probe.cpp", EXACT_FLAGS)
    baseline = build_module("call_baseline", BENCH_DIR / "native" / "call_baseline.cpp", ["-O2"])
    describe_machine()
    print(f"p = {P}, kx = {KX}, best of {rounds} rounds; ns per (prediction, training) pair\n")

    header = (f"{'nx':>3} {'nt':>6} {'n':>5} | {'jac':>7} {'peer':>7} {'peer/us':>7} {'floor':>7} {'us/flr':>6} |"
              f" {'derivs':>7} {'peer':>7} {'peer/us':>7} {'floor':>7} {'us/flr':>6} | peer bits differ")
    print(header)
    print("-" * len(header))
    rng = np.random.default_rng(1)
    results = []
    for nx in NX:
        for nt in NT:
            n = pairs_for(nt, args.quick)
            xt = rng.uniform(0.0, 1.0, size=nx * nt)
            x = rng.uniform(0.0, 1.0, size=n * nx)
            model = PyIDW()
            model.setup(nx, nt, P, xt)
            jac = np.empty(n * nt)
            peer = np.empty(n * nt)
            scratch = np.empty(2 * nt)
            pairs = n * nt
            row = {"nx": nx, "nt": nt, "n": n}
            differ = []
            for op, ours_run, peer_run, powers in (
                ("compute_jac", lambda: model.compute_jac(n, x, jac),
                 lambda: peer_jac(n, nx, nt, P, x, xt, peer), 1),
                ("compute_jac_derivs", lambda: model.compute_jac_derivs(n, KX, x, jac),
                 lambda: peer_jac_derivs(n, KX, nx, nt, P, x, xt, peer), 2),
            ):
                floor_run = lambda: floor_probe.floor(nx, nt, n, P, x, xt, scratch, powers)  # noqa: E731
                t_ours, t_peer, t_floor = best_of(rounds, [ours_run, peer_run, floor_run])
                row[op] = {"ours": t_ours / pairs * 1e9, "peer": t_peer / pairs * 1e9, "floor": t_floor / pairs * 1e9}
                differ.append(np.count_nonzero(jac.view(np.uint64) != peer.view(np.uint64)) / jac.size)
            results.append(row)
            j, d = row["compute_jac"], row["compute_jac_derivs"]
            print(f"{nx:3d} {nt:6d} {n:5d} | {j['ours']:7.1f} {j['peer']:7.1f} {j['peer'] / j['ours']:7.2f}"
                  f" {j['floor']:7.1f} {j['ours'] / j['floor']:6.2f} | {d['ours']:7.1f} {d['peer']:7.1f}"
                  f" {d['peer'] / d['ours']:7.2f} {d['floor']:7.1f} {d['ours'] / d['floor']:6.2f} |"
                  f" {differ[0]:6.1%} {differ[1]:6.1%}", flush=True)
    print("\nfloor: per pair nx chained terms (difference, product, addition into one accumulator) plus the library")
    print("pow calls the result needs: one per pair for compute_jac, two for compute_jac_derivs.")
    print("The NumPy peer is not bit-exact: np.power is vectorised and differs from the C library's pow in the")
    print("last bits (and NumPy sums pairwise); the last column shows how many of its entries differ from ours.")

    t_call, t_bare = per_call(PyIDW(), baseline, args.quick)
    print(f"\nper call, compute_jac(1, x, jac) with nx = nt = 1: {t_call:.0f} ns; a bare fast-call function that "
          f"views and releases the two arrays: {t_bare:.0f} ns ({t_call / t_bare:.2f}x)")
    plot(results, args.plot)


if __name__ == "__main__":
    sys.exit(main())
