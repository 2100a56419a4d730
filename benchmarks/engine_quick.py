"""Quick timings of the batch engine against the core, in ns per (point, training point) pair.

    .venv/bin/python benchmarks/engine_quick.py [--nt 1000] [--p 2.5] [--threads 1,2,4,8,15]

Each figure is the best of a few repeats (the machine may be shared). ``core`` is
PyIDW.compute_jac (weights) and, for derivatives, nx calls of compute_jac_derivs;
``core y`` adds the estimator's ordered product to compute_jac; ``sc`` columns are
the engine with scaled=True on the same (normal) data.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
from engine_bench import weighted_sums

from pelmo.surrogate_models import _engine, quelvin


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def per_nx(rng, nx, nt, p, pairs_per_call, repeats):
    """ns per pair of each function, and of the core's equivalents, for one nx."""
    n = max(1, int(pairs_per_call / nt))
    xt = rng.uniform(-1, 1, (nt, nx))
    yt = rng.standard_normal((nt, 1))
    x = rng.uniform(-1, 1, (n, nx))
    model = quelvin.PyIDW()
    model.setup(nx, nt, p, xt.reshape(-1))
    jac = np.empty(n * nt)
    flat = x.reshape(-1)
    out = np.empty((n, 1))

    def core_y():
        model.compute_jac(n, flat, jac)
        weighted_sums(jac.reshape(n, nt), yt, out)

    def core_derivs():
        for k in range(nx):
            model.compute_jac_derivs(n, k, flat, jac)

    times = [
        best(lambda: model.compute_jac(n, flat, jac), repeats),
        best(core_y, repeats),
        best(lambda: _engine.weights(xt, x, p), repeats),
        best(lambda: _engine.predict(xt, yt, x, p), repeats),
        best(core_derivs, max(1, repeats // 2)),
        best(lambda: _engine.derivatives(xt, x, p), repeats),
        best(lambda: _engine.predict_gradient(xt, yt, x, p), repeats),
        best(lambda: _engine.predict_with_gradient(xt, yt, x, p), repeats),
        best(lambda: _engine.predict(xt, yt, x, p, scaled=True), repeats),
        best(lambda: _engine.predict_gradient(xt, yt, x, p, scaled=True), repeats),
    ]
    return [t / (n * nt) * 1e9 for t in times]


def scaling(rng, nt, p, pairs_per_call, thread_counts, repeats):
    nx = 3
    n = max(1, int(4 * pairs_per_call / nt))
    xt = rng.uniform(-1, 1, (nt, nx))
    yt = rng.standard_normal((nt, 1))
    x = rng.uniform(-1, 1, (n, nx))
    print(f"\nthread scaling, nx = {nx}, n = {n}: speed-up over threads=1")
    base = {}
    for threads in thread_counts:
        t_pred = best(lambda threads=threads: _engine.predict(xt, yt, x, p, threads=threads), repeats)
        t_grad = best(
            lambda threads=threads: _engine.predict_gradient(xt, yt, x, p, threads=threads), repeats
        )
        base.setdefault("pred", t_pred)
        base.setdefault("grad", t_grad)
        print(
            f"threads {threads:>2}: predict {base['pred'] / t_pred:5.2f}x ({t_pred / (n * nt) * 1e9:6.2f} ns/pair)"
            f"  gradient {base['grad'] / t_grad:5.2f}x ({t_grad / (n * nt) * 1e9:6.2f} ns/pair)"
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nt", type=int, default=1000)
    parser.add_argument("--pairs", type=float, default=2e6, help="pairs per timed call")
    parser.add_argument("--p", type=float, default=2.5)
    parser.add_argument("--nx", default="1,3,10,30")
    parser.add_argument("--threads", default="", help="thread counts for the scaling table (e.g. 1,2,4,8,15)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(
        f"nt = {args.nt}, p = {args.p}, ns per pair, best of {args.repeats}; load average {os.getloadavg()[0]:.1f}"
    )
    print(
        f"{'nx':>3} {'core w':>8} {'core y':>8} {'weights':>8} {'predict':>8} {'core dw':>8} {'derivs':>8}"
        f" {'gradient':>8} {'pred+grad':>9} {'grad/pred':>9} {'pred sc':>8} {'grad sc':>8}"
    )
    for nx in (int(v) for v in args.nx.split(",")):
        ns = per_nx(rng, nx, args.nt, args.p, args.pairs, args.repeats)
        print(
            f"{nx:>3} "
            + " ".join(f"{v:8.2f}" for v in ns[:7])
            + f" {ns[7]:9.2f} {ns[6] / ns[3]:9.2f} {ns[8]:8.2f} {ns[9]:8.2f}"
        )
    if args.threads:
        scaling(rng, args.nt, args.p, args.pairs, [int(v) for v in args.threads.split(",")], args.repeats)


if __name__ == "__main__":
    main()
