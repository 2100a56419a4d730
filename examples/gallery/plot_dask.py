"""
Scaling out with Dask
=====================

A fitted ``IDWRegressor`` pickles as its parameters and training data, so it can be
sent to the worker processes of a Dask cluster, each predicting a block of points. Every
row is computed on its own in a fixed order of operations, so the blocks come back
identical, bit for bit, to a single-process ``predict``. On one machine the estimator's
own threads (``n_jobs=-1``) are the cheaper way to use every core; workers are for
spreading the points over machines. This needs ``pip install "dask[distributed]"``.
"""

import logging
import os
import time

import matplotlib.pyplot as plt
import numpy as np

from pelmo.surrogate_models import IDWRegressor

try:
    from distributed import Client, LocalCluster
except ImportError:
    Client = None
    print('Dask is not installed; pip install "dask[distributed]" to run this example.')

rng = np.random.default_rng(7)
X_train = rng.uniform(-1.0, 1.0, (500, 2))
y_train = np.sin(3.0 * X_train[:, 0]) * np.cos(2.0 * X_train[:, 1])
X = rng.uniform(-1.0, 1.0, (100_000, 2))
single = IDWRegressor(p=2.0).fit(X_train, y_train)
threaded = IDWRegressor(p=2.0, n_jobs=-1).fit(X_train, y_train)

timings = {}
started = time.perf_counter()
expected = single.predict(X)
timings["1 process,\n1 thread"] = time.perf_counter() - started
started = time.perf_counter()
same = threaded.predict(X)
timings[f"1 process,\nn_jobs=-1 ({os.cpu_count()} cores)"] = time.perf_counter() - started
results = [same]

if Client is not None:
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, dashboard_address=":0", silence_logs=logging.CRITICAL
        ) as cluster,
        Client(cluster) as client,
    ):
        shipped = client.scatter(single, broadcast=True)
        started = time.perf_counter()
        futures = [client.submit(IDWRegressor.predict, shipped, block) for block in np.array_split(X, 8)]
        results.append(np.concatenate(client.gather(futures)))
        timings["2 worker processes,\n1 thread each"] = time.perf_counter() - started

identical = all(np.array_equal(r.view(np.uint64), expected.view(np.uint64)) for r in results)

fig, ax = plt.subplots(figsize=(7, 3.8), layout="constrained")
ax.barh(list(timings), list(timings.values()), color=["0.6", "tab:blue", "tab:orange"][: len(timings)])
ax.invert_yaxis()
ax.set(xlabel="seconds for 100,000 predictions", title=f"Identical bit for bit: {identical}")
plt.show()
