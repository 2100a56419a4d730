"""The batch engine at general powers (no shortcut: p = 1.7, 2.5, 5, 16) against its peers, one
thread, in one run.

For each p and nx (nt training points) it times, in turn within every round (A B C ... A B C ...):
the engine's predict and predict_gradient, the same at p = 2 (the exact shortcut), the
numba peers (plain @njit loops with math.pow) and the same loops compiled with fastmath=True, and
the NumPy peers (the project's peer: squared distances by coordinate, np.power, BLAS products;
and one on scipy's cdist). Every ratio is taken from the measurements of one round and the table
shows the median over the rounds; ns per (prediction, training) pair are medians too. The load
average is printed before and after: read the ratios on a loaded machine.

    .venv/bin/python benchmarks/general_powers_speed.py [--p 1.7 2.5 5 16] [--nx 1 3 10 30]
        [--nt 1000] [--rounds 9] [--target 0.02]
"""

from __future__ import annotations

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import math  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402
import types  # noqa: E402

import numba_peers  # noqa: E402
import numpy as np  # noqa: E402
import numpy_peer  # noqa: E402

from pelmo.surrogate_models import _engine  # noqa: E402

POWERS = (1.7, 2.5, 5.0, 16.0)
NXS = (1, 3, 10, 30)


def fastmath_peers():
    """The numba peers compiled with fastmath=True, their helpers too."""
    jit = numba_peers.numba.njit(fastmath=True)
    names = dict(vars(numba_peers))

    def rebuilt(fn):
        return types.FunctionType(fn.__code__, names, fn.__name__, fn.__defaults__, fn.__closure__)

    names["distances"] = jit(rebuilt(numba_peers._distances))
    names["row_terms"] = jit(rebuilt(numba_peers._row_terms))
    return types.SimpleNamespace(
        predict=jit(rebuilt(numba_peers._predict)),
        predict_gradient=jit(rebuilt(numba_peers._predict_gradient)),
    )


def cdist_predict(xt, yt, x, p, out):
    from scipy.spatial.distance import cdist

    d2 = cdist(x, xt, "sqeuclidean")
    with np.errstate(divide="ignore"):
        np.power(d2, (-p) * 0.5, out=d2)
    hits = np.isinf(d2)
    if hits.any():
        rows = hits.any(axis=1)
        d2[rows] = hits[rows]
    d2 /= d2.sum(axis=1, keepdims=True)
    np.matmul(d2, yt, out=out)


def load_average():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def contenders(xt, yt, x, p, fast):
    n, nx = x.shape
    ny = yt.shape[1]
    y_out, g_out = np.empty((n, ny)), np.empty((n, nx, ny))
    scratch = np.empty((n, xt.shape[0]))
    return {
        "engine y": lambda: _engine.predict(xt, yt, x, p, threads=1),
        "engine g": lambda: _engine.predict_gradient(xt, yt, x, p, threads=1),
        "engine y p=2": lambda: _engine.predict(xt, yt, x, 2.0, threads=1),
        "engine g p=2": lambda: _engine.predict_gradient(xt, yt, x, 2.0, threads=1),
        "numba y": lambda: numba_peers.serial.predict(xt, yt, x, p, y_out),
        "fastmath y": lambda: fast.predict(xt, yt, x, p, y_out),
        "NumPy y": lambda: numpy_peer.predict(xt, yt, x, p, y_out, scratch),
        "cdist y": lambda: cdist_predict(xt, yt, x, p, y_out),
        "numba g": lambda: numba_peers.serial.predict_gradient(xt, yt, x, p, g_out),
        "fastmath g": lambda: fast.predict_gradient(xt, yt, x, p, g_out),
        "NumPy g": lambda: numpy_peer.predict_gradient(xt, yt, x, p, g_out, scratch),
    }


def rows_for(call_of_rows, target):
    probe = 16
    call = call_of_rows(probe)
    call()
    start = time.perf_counter()
    call()
    per_row = max(time.perf_counter() - start, 1e-7) / probe
    return max(4, math.ceil(target / per_row))


def case(p, nx, nt, rounds, target, fast, rng):
    xt = rng.uniform(size=(nt, nx))
    yt = rng.uniform(size=(nt, 1))
    rows = rows_for(lambda r: contenders(xt, yt, rng.uniform(size=(r, nx)), p, fast)["engine y"], target)
    x = rng.uniform(size=(rows, nx))
    calls = contenders(xt, yt, x, p, fast)
    for call in calls.values():
        call()  # warm-up, numba's compilation
    times = {name: [] for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            times[name].append((time.perf_counter() - start) / (rows * nt) * 1e9)
    ns = {name: statistics.median(t) for name, t in times.items()}

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(times[a], times[b]))

    def ratio_to_best(a, peers):
        return statistics.median(x / min(y) for x, *y in zip(times[a], *(times[q] for q in peers)))

    return {
        "ns": ns,
        "vs numba": ratio("engine y", "numba y"),
        "vs fastmath": ratio("engine y", "fastmath y"),
        "vs NumPy": ratio_to_best("engine y", ("NumPy y", "cdist y")),
        "vs p=2": ratio("engine y", "engine y p=2"),
        "g/y": ratio("engine g", "engine y"),
        "g/y p=2": ratio("engine g p=2", "engine y p=2"),
        "g vs numba": ratio("engine g", "numba g"),
        "g vs fastmath": ratio("engine g", "fastmath g"),
        "g vs NumPy": ratio("engine g", "NumPy g"),
        "rows": rows,
    }


def table(powers, nxs, nt, rounds, target):
    """Times every case and prints the rows and their Markdown table."""
    if not numba_peers.AVAILABLE:
        print(f"(no general-power rows: {numba_peers.MISSING})")
        return []
    fast = fastmath_peers()
    rng = np.random.default_rng(4)
    print(f"load average at start: {load_average()}; nt = {nt}, one thread, medians of {rounds} rounds")
    print(
        "ratios engine / peer from the same round (< 1: the engine is faster); y: predict, g: predict_gradient"
    )
    head = (
        f"{'p':>4} {'nx':>3} | {'eng y':>6} {'eng g':>6} {'p=2 y':>6} {'numba':>6} {'fastm':>6} {'NumPy':>6} "
        f"{'cdist':>6} | {'/numba':>6} {'/fastm':>6} {'/NumPy':>6} {'/p=2':>5} {'g/y':>5} {'at p=2':>6} | "
        f"{'g/numba':>7} {'g/fastm':>7} {'g/NumPy':>7}"
    )
    print(head)
    print("-" * len(head))
    rows = []
    for p in powers:
        for nx in nxs:
            r = case(p, nx, nt, rounds, target, fast, rng)
            ns = r["ns"]
            print(
                f"{p:4g} {nx:3d} | {ns['engine y']:6.2f} {ns['engine g']:6.2f} {ns['engine y p=2']:6.2f} "
                f"{ns['numba y']:6.2f} {ns['fastmath y']:6.2f} {ns['NumPy y']:6.2f} {ns['cdist y']:6.2f} | "
                f"{r['vs numba']:6.2f} {r['vs fastmath']:6.2f} {r['vs NumPy']:6.2f} {r['vs p=2']:5.2f} "
                f"{r['g/y']:5.2f} {r['g/y p=2']:6.2f} | {r['g vs numba']:7.2f} {r['g vs fastmath']:7.2f} {r['g vs NumPy']:7.2f}",
                flush=True,
            )
            rows.append((p, nx, r))
    print(f"load average at end: {load_average()}")
    print("\nMarkdown:\n")
    print(
        "| p | nx | engine predict (ns/pair) | / numba | / numba fastmath | / best NumPy | / engine at p = 2 "
        "| gradient / predict | the same at p = 2 |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for p, nx, r in rows:
        print(
            f"| {p:g} | {nx} | {r['ns']['engine y']:.2f} | {r['vs numba']:.2f} | {r['vs fastmath']:.2f} | "
            f"{r['vs NumPy']:.2f} | {r['vs p=2']:.2f} | {r['g/y']:.2f} | {r['g/y p=2']:.2f} |"
        )
    return rows


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--p", type=float, nargs="+", default=list(POWERS))
    parser.add_argument("--nx", type=int, nargs="+", default=list(NXS))
    parser.add_argument("--nt", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--target", type=float, default=0.02, help="seconds of one engine predict call")
    args = parser.parse_args()
    if not table(args.p, args.nx, args.nt, args.rounds, args.target):
        raise SystemExit(1)


if __name__ == "__main__":
    main()
