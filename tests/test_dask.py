"""IDWRegressor shipped to Dask worker processes gives the single-process results, bit for bit."""

import importlib.util
import os
import subprocess
import sys

import numpy as np
import pytest

from support import ROOT

pytest.importorskip("dask", reason="dask is not installed (it comes with requirements-dev.txt)")
distributed = pytest.importorskip(
    "distributed", reason="distributed is not installed (it comes with requirements-dev.txt)"
)

from pelmo.surrogate_models import IDWRegressor  # noqa: E402

EXAMPLE = ROOT / "examples" / "dask_predict.py"


def load_example():
    spec = importlib.util.spec_from_file_location("dask_predict_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def problem():
    rng = np.random.default_rng(99)
    xt = rng.uniform(-1.0, 1.0, size=(120, 3))
    y = np.column_stack([np.sin(4.0 * xt[:, 0]) + xt[:, 1] * xt[:, 2], np.exp(xt[:, 2])])
    # Training points among the prediction points give exact-hit rows.
    X = np.vstack([rng.uniform(-1.2, 1.2, size=(3000, 3)), xt[::7]])
    return xt, y, X


def test_workers_are_other_processes(client):
    pids = client.run(os.getpid)
    assert len(pids) == 2
    assert os.getpid() not in pids.values()
    assert len(set(pids.values())) == 2


@pytest.mark.parametrize("outputs", ["1-D", "2-D"])
@pytest.mark.parametrize("gradient", [False, True], ids=["predict", "predict_gradient"])
@pytest.mark.parametrize(
    "p, n_jobs",
    # p = 300: rows near a training point leave the range of doubles and are scaled.
    [(2.5, None), (300.0, -1)],
)
def test_distributed_results_equal_one_process_bit_for_bit(client, problem, outputs, gradient, p, n_jobs):
    xt, y, X = problem
    estimator = IDWRegressor(p=p, n_jobs=n_jobs).fit(xt, y[:, 0] if outputs == "1-D" else y)
    single = estimator.predict_gradient(X) if gradient else estimator.predict(X)
    assert np.isfinite(single).all()
    spread = load_example().predict_distributed(client, estimator, X, n_blocks=7, gradient=gradient)
    assert spread.shape == single.shape
    assert np.array_equal(spread.view(np.uint64), single.view(np.uint64))


@pytest.mark.parametrize("gradient", [False, True], ids=["predict", "predict_gradient"])
@pytest.mark.parametrize(
    "params",
    [{"n_neighbors": 9}, {"n_neighbors": 9, "taper": True, "n_jobs": -1}],
    ids=["k nearest", "tapered"],
)
def test_a_local_model_on_the_workers_equals_one_process_bit_for_bit(client, problem, params, gradient):
    xt, y, X = problem
    # Sample weights and repeated rows make the workers merge and weigh as fit did.
    xt = np.vstack([xt, xt[:10]])
    y = np.vstack([y, y[:10] + 1.0])
    weights = np.linspace(0.5, 2.0, len(xt))
    estimator = IDWRegressor(**params).fit(xt, y, sample_weight=weights)
    single = estimator.predict_gradient(X) if gradient else estimator.predict(X)
    assert np.isfinite(single).all()
    spread = load_example().predict_distributed(client, estimator, X, n_blocks=7, gradient=gradient)
    assert np.array_equal(spread.view(np.uint64), single.view(np.uint64))


@pytest.mark.parametrize("extra", [[], ["--neighbors", "8", "--taper"]], ids=["global", "tapered"])
def test_example_runs_as_a_script(extra):
    proc = subprocess.run(
        [sys.executable, str(EXAMPLE), "--points", "4000", "--training", "80", "--blocks", "5", *extra],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "identical bit for bit: True" in proc.stdout
    assert "n_jobs=-1" in proc.stdout


def test_example_without_dask_says_how_to_install_it():
    # A None in sys.modules makes the import fail as if the package were absent.
    proc = subprocess.run(
        [sys.executable, "-c", "import runpy, sys; sys.modules['distributed'] = None;"
         f" sys.argv = ['dask_predict.py']; runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')"],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert proc.returncode == 1
    assert 'pip install "dask[distributed]"' in proc.stderr and "Traceback" not in proc.stderr
