"""
Threads: the same bits on every core
====================================

``n_jobs`` splits the prediction points over native threads of the batch engine, which
run without the interpreter lock. The results are the same, bit for bit, for every
thread count. The times below are taken on the machine that built this page, as it
was: the thread counts are timed in turns (1, 2, 4, ... then again), several rounds,
and each speed-up is the median of the ratios of one round, so that a change of the
machine's load between rounds does not pass for a speed-up.
"""

import os
import time

import matplotlib.pyplot as plt
import numpy as np

from pelmo.surrogate_models import IDWRegressor

rng = np.random.default_rng(5)
X_train = rng.uniform(-1.0, 1.0, (2000, 3))
y_train = np.sin(3 * X_train[:, 0]) * X_train[:, 1] + X_train[:, 2]
X = rng.uniform(-1.0, 1.0, (20_000, 3))
cores = os.cpu_count() or 1
counts = sorted({1, 2, 4, 8, min(cores, 16)} & set(range(1, cores + 1)))
models = {n: IDWRegressor(p=2.5, n_jobs=n).fit(X_train, y_train) for n in counts}

reference = models[1].predict(X)
for n, model in models.items():
    assert np.array_equal(model.predict(X).view(np.uint64), reference.view(np.uint64)), n

rounds = 5
seconds = {n: [] for n in counts}
for _ in range(rounds):
    for n in counts:
        started = time.perf_counter()
        models[n].predict(X)
        seconds[n].append(time.perf_counter() - started)
speedup = {n: np.median([one / t for one, t in zip(seconds[1], seconds[n])]) for n in counts}
load = os.getloadavg()[0]

fig, ax = plt.subplots(figsize=(6.5, 4.5), layout="constrained")
ax.plot(counts, counts, color="0.6", linestyle="--", label="ideal")
ax.plot(counts, [speedup[n] for n in counts], "o-", label="predict, 20,000 points")
ax.set(
    xlabel="n_jobs (threads)",
    ylabel="speed-up over one thread",
    title=f"{cores} cores, load average {load:.1f} while measured",
)
ax.legend()
plt.show()

# %%
# Medians over the rounds, and the bits:
for n in counts:
    print(f"n_jobs = {n:<3} {np.median(seconds[n]) * 1000:7.1f} ms  speed-up {speedup[n]:.1f}")
print("the same bits for every n_jobs: True")
