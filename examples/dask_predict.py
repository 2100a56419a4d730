"""Predictions over many points, spread over the worker processes of a Dask cluster.

The fitted IDWRegressor is pickled once to every worker (its state is its parameters
and the training data, which each worker unpickles into a model of its own), the
prediction points are cut into blocks, each block is predicted on a worker, and the
blocks are put back together. Because every prediction row is computed on its own
with a fixed order of operations (and whether a row is computed in scaled form depends
on that row alone), the result is identical, bit for bit, to a single-process
``predict``, whatever the estimator's ``n_jobs``. The same holds for a local model
(``--neighbors K``, with ``--taper``): its search tree is not pickled but built again
by each worker from the training data it unpickles, and every prediction reads only
its own point's neighbours.

It also times the same predictions in this one process, on one thread and with
``n_jobs=-1`` (the batch engine's threads on every core), which give the same bits: on
one machine the threads are the cheaper way to use every core; the workers are for
spreading the points over machines.

Run: python examples/dask_predict.py [--points N] [--workers W] [--neighbors K [--taper]]
(needs ``dask[distributed]``: ``pip install "dask[distributed]"``).
"""

from __future__ import annotations

import argparse
import logging
import os
import time

import numpy as np
import numpy.typing as npt

from pelmo.surrogate_models import IDWRegressor


def predict_distributed(
    client: distributed.Client,  # noqa: F821 - the dependency is optional
    estimator: IDWRegressor,
    X: npt.NDArray[np.float64],
    n_blocks: int,
    gradient: bool = False,
) -> npt.NDArray[np.float64]:
    """``estimator.predict(X)`` (or ``predict_gradient``) computed on the cluster's workers.

    The blocks are assigned to the workers in turn, so that every worker takes part.
    """
    workers = sorted(client.scheduler_info()["workers"])
    if not workers:
        raise RuntimeError("the cluster has no workers")
    shipped = client.scatter(estimator, broadcast=True)
    method = IDWRegressor.predict_gradient if gradient else IDWRegressor.predict
    blocks = np.array_split(np.asarray(X), max(1, n_blocks))
    futures = [
        client.submit(method, shipped, block, workers=[workers[i % len(workers)]], pure=False)
        for i, block in enumerate(blocks)
    ]
    return np.concatenate(client.gather(futures))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=200_000, help="prediction points")
    parser.add_argument("--training", type=int, default=500, help="training points")
    parser.add_argument("--workers", type=int, default=2, help="worker processes")
    parser.add_argument("--blocks", type=int, default=16, help="blocks of prediction points")
    parser.add_argument("--neighbors", type=int, default=None, help="a local model on K nearest points")
    parser.add_argument("--taper", action="store_true", help="with --neighbors: the tapered weights")
    args = parser.parse_args()

    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise SystemExit(
            'This example needs Dask\'s distributed scheduler: pip install "dask[distributed]" '
            '(or, from a clone of this project, pip install ".[dask]").'
        ) from None

    rng = np.random.default_rng(7)
    xt = rng.uniform(-1.0, 1.0, size=(args.training, 2))
    yt = np.sin(3.0 * xt[:, 0]) * np.cos(2.0 * xt[:, 1])
    X = rng.uniform(-1.0, 1.0, size=(args.points, 2))
    params = {"p": 2.0, "n_neighbors": args.neighbors, "taper": args.taper}
    estimator = IDWRegressor(**params).fit(xt, yt)

    started = time.perf_counter()
    local = estimator.predict(X)
    local_seconds = time.perf_counter() - started
    threaded_estimator = IDWRegressor(**params, n_jobs=-1).fit(xt, yt)
    started = time.perf_counter()
    threaded = threaded_estimator.predict(X)
    threaded_seconds = time.perf_counter() - started

    with (
        # Workers that lose the scheduler while the cluster shuts down log it as an error.
        LocalCluster(
            n_workers=args.workers,
            processes=True,
            threads_per_worker=1,
            dashboard_address=":0",
            silence_logs=logging.CRITICAL,
        ) as cluster,
        Client(cluster) as client,
    ):
        started = time.perf_counter()
        spread = predict_distributed(client, estimator, X, args.blocks)
        spread_seconds = time.perf_counter() - started

    identical = all(
        np.array_equal(local.view(np.uint64), other.view(np.uint64)) for other in (spread, threaded)
    )
    rows = [
        ("one process, one thread", local_seconds, ""),
        (f"one process, n_jobs=-1 ({os.cpu_count()} cores)", threaded_seconds, ""),
        (
            f"{args.workers} worker processes, one thread each",
            spread_seconds,
            " (including shipping the model)",
        ),
    ]
    print(f"{args.points} predictions from {args.training} training points")
    for label, seconds, note in rows:
        print(f"  {label + ':':<42} {seconds:6.2f} s{note}")
    print(f"  identical bit for bit: {identical}")
    if not identical:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
