"""The local model against the k-nearest-neighbour tools people use for IDW.

    .venv/bin/python benchmarks/local_bench.py [--nt 50000,1000000] [--nx 2,3,6] [--k 8,32]
        [--points 200000] [--rounds 3] [--threads 8] [--accuracy]

Speed: for each case, the tree build and the prediction of ``--points`` points (p = 2)
by every contender, on one thread (the peers' own native pools held to one thread with
threadpoolctl), then ours and the peers that take a thread count on ``--threads``
threads. The contenders run one after the other within a round (A B C ... A B C ...),
each ratio is taken within a round and the tables give medians over the rounds, with
the load average: one row per contender as the run goes, then a summary per case.
Contenders:

- ``quelvin``: ``IDWRegressor(n_neighbors=k).predict``; its build is the search tree's,
  ``_engine.local_tree`` (which ``fit`` calls after checking the data and merging
  duplicates);
- ``ckdtree``: ``scipy.spatial.cKDTree.query`` plus the weights and sums in NumPy;
- ``knn-tree``, ``knn-brute``: scikit-learn's ``KNeighborsRegressor`` with
  ``weights=1/d**2``, ``algorithm="kd_tree"`` and ``"brute"`` (the brute one, whose time
  grows with nt for every point, on a tenth of the points, a hundredth at nt >= 1e6,
  scaled up, as marked);
- ``photutils``: ``ShepardIDWInterpolator`` (a cKDTree inside), where it installs.

pyinterp's trees are made for geographic coordinates (longitude, latitude and
altitude), not for feature spaces of any dimension, so it is not among the peers.

Accuracy (``--accuracy``): held-out RMSE on the 2-D Branin function and a 6-D sum of
sines, 5000 training points, of the global model, the k nearest, the tapered model and
photutils' interpolator with the same k and power.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import KNeighborsRegressor
from threadpoolctl import threadpool_limits

from pelmo.surrogate_models import IDWRegressor, _engine

try:
    from photutils.utils import ShepardIDWInterpolator
except ImportError:  # a benchmark-only extra
    ShepardIDWInterpolator = None

POWER = 2.0


def inverse_square(d):
    with np.errstate(divide="ignore"):
        w = 1.0 / (d * d)
    # Rows with a hit: that point alone.
    hit = ~np.isfinite(w)
    rows = hit.any(axis=1)
    w[rows] = hit[rows].astype(float)
    return w


def ckdtree_predict(tree, yt, x, k, workers):
    d, i = tree.query(x, k, workers=workers)
    d = d.reshape(len(x), -1)
    i = i.reshape(len(x), -1)
    w = inverse_square(d)
    return (w * yt[i]).sum(axis=1) / w.sum(axis=1)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def contenders(xt, yt, x, k, threads):
    """name -> (build, predict, share of the points predicted) for `threads` threads."""
    jobs = None if threads == 1 else threads
    nt = xt.shape[0]
    # The build is the tree's (what fit adds to its checks of the data and of
    # duplicates); the prediction is the estimator's.
    state = {"ours": IDWRegressor(p=POWER, n_neighbors=k, n_jobs=jobs).fit(xt, yt)}
    table = {
        "quelvin": (lambda: _engine.local_tree(xt), lambda: state["ours"].predict(x), 1.0),
        "ckdtree": (
            lambda: state.__setitem__("ckd", cKDTree(xt)),
            lambda: ckdtree_predict(state["ckd"], yt, x, k, threads),
            1.0,
        ),
        "knn-tree": (
            lambda: state.__setitem__(
                "knn",
                KNeighborsRegressor(k, weights=inverse_square, algorithm="kd_tree", n_jobs=jobs).fit(xt, yt),
            ),
            lambda: state["knn"].predict(x),
            1.0,
        ),
    }
    # The brute force costs nt per point: a share of the points, scaled up.
    share = 0.01 if nt >= 1_000_000 else 0.1
    part = x[: max(1, int(len(x) * share))]
    table["knn-brute"] = (
        lambda: state.__setitem__(
            "brute",
            KNeighborsRegressor(k, weights=inverse_square, algorithm="brute", n_jobs=jobs).fit(xt, yt),
        ),
        lambda: state["brute"].predict(part),
        len(part) / len(x),
    )
    if ShepardIDWInterpolator is not None and threads == 1:
        table["photutils"] = (
            lambda: state.__setitem__("shepard", ShepardIDWInterpolator(xt, yt)),
            lambda: state["shepard"](x, n_neighbors=k, power=POWER),
            1.0,
        )
    return table


def speed(args):
    """The detailed table as it goes, then the summary; returns the results,
    {(nt, nx, k, threads, contender): (build s, predict s, predict / quelvin's)}."""
    rng = np.random.default_rng(1)
    print(f"p = {POWER}, {args.points} prediction points, {args.rounds} rounds, medians")
    header = "| nt | nx | k | threads | contender | build s | predict s | predict / quelvin's |"
    print(header)
    print("|---|---|---|---|---|---|---|---|")
    loads = [os.getloadavg()[0]]
    results = {}
    for nt in args.nt:
        for nx in args.nx:
            xt = rng.uniform(size=(nt, nx))
            yt = np.sin(5 * xt).sum(axis=1)
            x = rng.uniform(size=(args.points, nx))
            for k in args.k:
                for threads in sorted({1, args.threads}):
                    table = contenders(xt, yt, x, k, threads)
                    builds = {name: [] for name in table}
                    predicts = {name: [] for name in table}
                    for _ in range(args.rounds):
                        # On one thread, the peers' native thread pools (scikit-learn's
                        # OpenMP, BLAS) get one thread too.
                        with threadpool_limits(limits=1 if threads == 1 else None):
                            for name, (build, predict, share) in table.items():
                                builds[name].append(timed(build))
                                predicts[name].append(timed(predict) / share)
                        loads.append(os.getloadavg()[0])
                    ours = predicts["quelvin"]
                    for name in table:
                        ratio = statistics.median(t / o for t, o in zip(predicts[name], ours))
                        build = statistics.median(builds[name])
                        predict = statistics.median(predicts[name])
                        results[nt, nx, k, threads, name] = (build, predict, ratio)
                        share = table[name][2]
                        mark = f" (on {share:.0%} of the points, scaled)" if share < 1 else ""
                        print(
                            f"| {nt} | {nx} | {k} | {threads} | {name}{mark} | {build:.3f}"
                            f" | {predict:.3f} | {ratio:.2f} |",
                            flush=True,
                        )
    print(f"load average over the run: {min(loads):.1f} to {max(loads):.1f}")
    summary(results, args)
    return results


PEERS_ONE = ("ckdtree", "knn-tree", "knn-brute", "photutils")


def summary(results, args):
    """One line per case: builds, one thread against every peer, args.threads threads
    against cKDTree's workers."""
    many = args.threads
    peers = [p for p in PEERS_ONE if any(key[4] == p for key in results)]
    print(
        "\n| nt | nx | k | tree build s: quelvin / cKDTree | predict s, 1 thread: quelvin"
        f" | peers' time / quelvin's, 1 thread: {', '.join(peers)}"
        + (
            f" | predict s, {many} threads: quelvin | cKDTree's / quelvin's, {many} threads |"
            if many > 1
            else " |"
        )
    )
    print("|---|---|---|---|---|---|" + ("---|---|" if many > 1 else ""))
    for nt in args.nt:
        for nx in args.nx:
            for k in args.k:
                one = results.get((nt, nx, k, 1, "quelvin"))
                ckd = results.get((nt, nx, k, 1, "ckdtree"))
                if one is None or ckd is None:
                    continue
                ratios = ", ".join(f"{results[nt, nx, k, 1, p][2]:.2f}" for p in peers)
                line = f"| {nt:,} | {nx} | {k} | {one[0]:.3f} / {ckd[0]:.3f} | {one[1]:.3f} | {ratios}"
                top = results.get((nt, nx, k, many, "quelvin"))
                if many > 1 and top is not None:
                    line += f" | {top[1]:.3f} | {results[nt, nx, k, many, 'ckdtree'][2]:.2f}"
                print(line + " |")
    worst = min((ratio, key) for key, (_, _, ratio) in results.items() if key[3] == 1 and key[4] != "quelvin")
    builds = [results[key][0] / results[key[:4] + ("ckdtree",)][0] for key in results if key[4] == "quelvin"]
    print(
        f"one thread: every peer takes at least {worst[0]:.2f} times quelvin's time (lowest: {worst[1][4]} at"
        f" nt = {worst[1][0]}, nx = {worst[1][1]}, k = {worst[1][2]}); quelvin's tree build takes"
        f" {min(builds):.2f} to {max(builds):.2f} times cKDTree's"
    )


def scaling(args):
    """Speed-up of quelvin's prediction over one thread, from adjacent measurements."""
    rng = np.random.default_rng(2)
    counts = [1, 2, 4, 8]
    lowest = float("inf")
    print("| nt | nx | k | " + " | ".join(f"speed-up at {t}" for t in counts[1:]) + " |")
    print("|---|---|---|" + "---|" * (len(counts) - 1))
    for nt in args.nt:
        for nx in args.nx:
            xt = rng.uniform(size=(nt, nx))
            yt = np.sin(5 * xt).sum(axis=1)
            x = rng.uniform(size=(args.points, nx))
            for k in args.k:
                models = {t: IDWRegressor(n_neighbors=k, n_jobs=t).fit(xt, yt) for t in counts}
                rounds = {t: [] for t in counts}
                for _ in range(args.rounds):
                    for t in counts:
                        rounds[t].append(timed(lambda m=models[t], x=x: m.predict(x)))
                ups = [statistics.median(a / b for a, b in zip(rounds[1], rounds[t])) for t in counts[1:]]
                print(f"| {nt} | {nx} | {k} | " + " | ".join(f"{u:.2f}" for u in ups) + " |", flush=True)
                lowest = min(lowest, ups[-1] / counts[-1])
    print(
        f"load average: {os.getloadavg()[0]:.1f}; lowest speed-up at {counts[-1]} threads: {lowest:.2f} x threads"
    )


def branin(x):
    a, b = 15 * x[:, 0] - 5, 15 * x[:, 1]
    return (
        (b - 5.1 / (4 * np.pi**2) * a**2 + 5 / np.pi * a - 6) ** 2
        + 10 * (1 - 1 / (8 * np.pi)) * np.cos(a)
        + 10
    )


def sines(x):
    return np.sin(3 * x).sum(axis=1)


def accuracy(args):
    rng = np.random.default_rng(3)
    print("| function | nt | model | k | p | held-out RMSE |")
    print("|---|---|---|---|---|---|")
    for name, function, nx in (("Branin, 2-D", branin, 2), ("sum of sines, 6-D", sines, 6)):
        xt = rng.uniform(size=(5000, nx))
        yt = function(xt)
        x = rng.uniform(size=(2000, nx))
        truth = function(x)

        def rmse(prediction, truth=truth):
            return float(np.sqrt(np.mean((prediction - truth) ** 2)))

        best = min((rmse(IDWRegressor(p=p).fit(xt, yt).predict(x)), p) for p in (2.0, 3.0, 4.0, 6.0, 8.0))
        print(f"| {name} | 5000 | global, best p | all | {best[1]:g} | {best[0]:.4g} |")
        for k in (8, 32):
            for p in (1.0, 2.0):
                local = rmse(IDWRegressor(p=p, n_neighbors=k).fit(xt, yt).predict(x))
                tapered = rmse(IDWRegressor(p=p, n_neighbors=k, taper=True).fit(xt, yt).predict(x))
                print(f"| {name} | 5000 | k nearest | {k} | {p:g} | {local:.4g} |")
                print(f"| {name} | 5000 | tapered | {k} | {p:g} | {tapered:.4g} |")
                if ShepardIDWInterpolator is not None:
                    theirs = ShepardIDWInterpolator(xt, yt)(x, n_neighbors=k, power=p)
                    ours = IDWRegressor(p=p, n_neighbors=k).fit(xt, yt).predict(x)
                    print(
                        f"| {name} | 5000 | photutils | {k} | {p:g} | {rmse(theirs):.4g}"
                        f" (largest difference from the k nearest: {np.abs(theirs - ours).max():.1e}) |"
                    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ints = lambda text: [int(float(v)) for v in text.split(",")]  # noqa: E731
    parser.add_argument("--nt", type=ints, default=[50_000, 1_000_000])
    parser.add_argument("--nx", type=ints, default=[2, 3, 6])
    parser.add_argument("--k", type=ints, default=[8, 32])
    parser.add_argument("--points", type=lambda v: int(float(v)), default=200_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument(
        "--accuracy", action="store_true", help="the accuracy table instead of the speed tables"
    )
    parser.add_argument("--scaling", action="store_true", help="the thread scaling table instead")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    if args.accuracy:
        accuracy(args)
    elif args.scaling:
        scaling(args)
    else:
        speed(args)


if __name__ == "__main__":
    main()
