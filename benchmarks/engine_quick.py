"""Quick timings of the batch engine against the core, in ns per (point, training point) pair.

    .venv/bin/python benchmarks/engine_quick.py [--nt 1000] [--p 2.5] [--threads 1,2,4,8,15]

Each figure is the best of a few repeats (the machine may be shared). ``core`` is
PyIDW.compute_jac (weights) and, for derivatives, nx calls of compute_jac_derivs;
``core y`` adds the estimator's ordered product to compute_jac.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from pelmo.surrogate_models import _engine, quelvin


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def ordered_product(matrix, yt, out):
    np.multiply(matrix, yt[:, 0], out=matrix)
    np.add.accumulate(matrix, axis=1, out=matrix)
    np.add(matrix[:, -1], 0.0, out=out)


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
    nt, p = args.nt, args.p
    print(f"nt = {nt}, p = {p}, ns per pair, best of {args.repeats}; load average {os.getloadavg()[0]:.1f}")
    print(
        f"{'nx':>3} {'core w':>8} {'core y':>8} {'weights':>8} {'predict':>8} {'core dw':>8} {'derivs':>8}"
        f" {'gradient':>8} {'pred+grad':>9} {'grad/pred':>9}"
    )
    for nx in (int(v) for v in args.nx.split(",")):
        n = max(1, int(args.pairs / nt))
        xt = rng.uniform(-1, 1, (nt, nx))
        yt = rng.standard_normal((nt, 1))
        x = rng.uniform(-1, 1, (n, nx))
        pairs = n * nt
        model = quelvin.PyIDW()
        model.setup(nx, nt, p, xt.reshape(-1))
        jac = np.empty(n * nt)
        flat = x.reshape(-1)
        out = np.empty(n)

        def core_y():
            model.compute_jac(n, flat, jac)
            ordered_product(jac.reshape(n, nt), yt, out)

        def core_derivs():
            for k in range(nx):
                model.compute_jac_derivs(n, k, flat, jac)

        r = args.repeats
        row = [
            best(lambda: model.compute_jac(n, flat, jac), r),
            best(core_y, r),
            best(lambda: _engine.weights(xt, x, p), r),
            best(lambda: _engine.predict(xt, yt, x, p), r),
            best(core_derivs, max(1, r // 2)),
            best(lambda: _engine.derivatives(xt, x, p), r),
            best(lambda: _engine.predict_gradient(xt, yt, x, p), r),
            best(lambda: _engine.predict_with_gradient(xt, yt, x, p), r),
        ]
        ns = [t / pairs * 1e9 for t in row]
        print(f"{nx:>3} " + " ".join(f"{v:8.2f}" for v in ns[:7]) + f" {ns[7]:9.2f} {ns[6] / ns[3]:9.2f}")
    if args.threads:
        nx = 3
        n = max(1, int(4 * args.pairs / nt))
        xt = rng.uniform(-1, 1, (nt, nx))
        yt = rng.standard_normal((nt, 1))
        x = rng.uniform(-1, 1, (n, nx))
        print(f"\nthread scaling, nx = {nx}, n = {n}: speed-up over threads=1")
        base = {}
        for threads in (int(v) for v in args.threads.split(",")):
            t_pred = best(lambda: _engine.predict(xt, yt, x, p, threads=threads), args.repeats)
            t_grad = best(lambda: _engine.predict_gradient(xt, yt, x, p, threads=threads), args.repeats)
            base.setdefault("pred", t_pred)
            base.setdefault("grad", t_grad)
            print(
                f"threads {threads:>2}: predict {base['pred'] / t_pred:5.2f}x ({t_pred / (n * nt) * 1e9:6.2f} ns/pair)"
                f"  gradient {base['grad'] / t_grad:5.2f}x ({t_grad / (n * nt) * 1e9:6.2f} ns/pair)"
            )


if __name__ == "__main__":
    main()
