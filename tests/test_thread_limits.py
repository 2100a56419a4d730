"""The caller's limits on the engine's threads: threadpoolctl lists the engine and caps what
n_jobs < 0 stands for, OMP_NUM_THREADS (loky's share for its workers) does too, and an explicit
positive n_jobs is taken as it is. Verdicts count threads, never time them."""

from __future__ import annotations

import json
import os

import joblib
import pytest
import threadpoolctl

from pelmo.surrogate_models import _engine, idw
from support import child_json


@pytest.fixture(autouse=True)
def no_environment_limit(monkeypatch):
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)


def engine_entries():
    return [info for info in threadpoolctl.threadpool_info() if info["internal_api"] == "quelvin_engine"]


def test_threadpool_info_lists_the_engine_once():
    (info,) = engine_entries()
    assert info["user_api"] == "quelvin" and info["prefix"] == "_engine"
    assert os.path.samefile(info["filepath"], _engine.__file__)
    assert info["num_threads"] == joblib.cpu_count() == idw._thread_count(-1)


@pytest.mark.parametrize(
    "limits, user_api, capped",
    [
        (1, None, True),
        (2, None, True),
        (2, "quelvin", True),
        ({"quelvin": 2}, None, True),
        (1, "blas", False),
        (1, "openmp", False),
    ],
)
def test_threadpool_limits_cap_negative_n_jobs_only(limits, user_api, capped):
    cores = joblib.cpu_count()
    limit = limits if isinstance(limits, int) else limits["quelvin"]
    expected = limit if capped else cores
    with threadpoolctl.threadpool_limits(limits=limits, user_api=user_api):
        assert idw._thread_count(-1) == expected
        assert idw._thread_count(-2) == max(1, expected - 1)
        assert idw._thread_count(5) == 5  # explicit counts mean what they say
        assert idw._thread_count(None) == 1
        (info,) = engine_entries()
        assert info["num_threads"] == expected
    # Leaving the limit leaves no limit behind, not a limit of the old count.
    assert _engine.thread_limit() is None
    assert idw._thread_count(-1) == cores


def test_a_limit_above_the_cores_is_taken_as_set():
    with threadpoolctl.threadpool_limits(joblib.cpu_count() + 3):
        assert idw._thread_count(-1) == joblib.cpu_count() + 3


@pytest.mark.parametrize(
    "value, limit",
    [("1", 1), ("3", 3), ("3,2", 3), (" 2 ", 2), ("0", None), ("-4", None), ("many", None), ("", None)],
)
def test_omp_num_threads_caps_negative_n_jobs(monkeypatch, value, limit):
    monkeypatch.setenv("OMP_NUM_THREADS", value)
    cores = joblib.cpu_count()
    expected = cores if limit is None else min(limit, cores)
    assert idw._thread_count(-1) == expected
    assert idw._thread_count(3) == 3
    with threadpoolctl.threadpool_limits(2):
        assert idw._thread_count(-1) == 2  # the limit in force wins over the environment


def test_a_loky_worker_takes_its_share():
    def worker_counts():
        from pelmo.surrogate_models import idw as worker_idw

        return worker_idw._thread_count(-1), worker_idw._thread_count(7), os.environ.get("OMP_NUM_THREADS")

    jobs = 2
    results = joblib.Parallel(n_jobs=jobs, backend="loky")(
        joblib.delayed(worker_counts)() for _ in range(jobs)
    )
    share = max(joblib.cpu_count() // jobs, 1)
    assert results == [(share, 7, str(share))] * jobs


# In a fresh process, so that the pool holds no thread from earlier calls: the threads the engine
# starts for one prediction with n_jobs=-1 under a limit, and without one (limits=None). The pool keeps its
# threads, so the process's thread count after the call shows how many helpers it took.
POOL_GROWTH = """
import json, os
import numpy as np
import threadpoolctl
from pelmo.surrogate_models import IDWRegressor

def threads():
    return len(os.listdir("/proc/self/task"))

rng = np.random.default_rng(1)
X, y = rng.random((2000, 3)), rng.random(2000)
points = rng.random((40000, 3))
model = IDWRegressor(n_jobs=-1).fit(X, y)
limit = int(os.environ["LIMIT"])
# The engine's limit alone, taken before counting: setting and restoring other libraries'
# limits can start threads of theirs (OpenBLAS's).
with threadpoolctl.threadpool_limits({"quelvin": limit} if limit else None):
    before = threads()
    model.predict(points)
    grown = threads() - before
print(json.dumps(grown))
"""


def test_the_pool_grows_only_to_the_limit():
    cores = joblib.cpu_count()
    if cores < 4:
        pytest.skip("needs 4 cores to tell a limit of 2 from none")
    environment = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    limited = child_json(POOL_GROWTH, env=dict(environment, LIMIT="2"))
    unlimited = child_json(POOL_GROWTH, env=dict(environment, LIMIT="0"))
    assert 0 <= limited <= 1  # the calling thread is the other one
    assert unlimited > 1, json.dumps(unlimited)
