"""The engine's results, bit for bit, against the core (PyIDW) and the pure-Python reference,
on the random and adversarial data of test_kernel_exact, for every output and thread count."""

from __future__ import annotations

import os

import numpy as np
import pytest
from test_kernel_exact import KNOWN_SQUARE_UNLIKE_PRODUCT, PROBLEMS, assert_same_bits

from support import reference

CORES = os.cpu_count() or 1
POWERS = [2.5, 2.0, 1.0, 0.0, 0.7, 3.3, 40.0, -0.5, -1.5, -2.0]


@pytest.fixture(scope="module")
def engine():
    from pelmo.surrogate_models import _engine

    return _engine


def core_weights(quelvin, xt, x, p):
    nt, nx = xt.shape
    n = x.shape[0]
    model = quelvin.PyIDW()
    model.setup(nx, nt, p, np.ascontiguousarray(xt).reshape(-1) if xt.size else np.zeros(1))
    jac = np.empty(max(n * nt, 1))
    flat_x = np.ascontiguousarray(x).reshape(-1) if x.size else np.zeros(1)
    model.compute_jac(n, flat_x, jac)
    w = jac[: n * nt].reshape(n, nt).copy()
    d = np.empty((nx, n, nt))
    for kx in range(nx):
        model.compute_jac_derivs(n, kx, flat_x, jac)
        d[kx] = jac[: n * nt].reshape(n, nt)
    return w, d


def ordered_sums(matrix, yt):
    """out[i, c] = +0.0 + matrix[i, 0] * yt[0, c] + matrix[i, 1] * yt[1, c] + ... in order of j."""
    out = np.zeros((matrix.shape[0], yt.shape[1]))
    with np.errstate(all="ignore"):
        for j in range(matrix.shape[1]):
            out = out + matrix[:, j, None] * yt[None, j, :]
    return out


def expected(quelvin, xt, yt, x, p):
    w, d = core_weights(quelvin, xt, x, p)
    prediction = ordered_sums(w, yt)
    gradient = np.empty((x.shape[0], xt.shape[1], yt.shape[1]))
    for k in range(xt.shape[1]):
        gradient[:, k] = ordered_sums(d[k], yt)
    return {"weights": w, "derivatives": d, "predict": prediction, "predict_gradient": gradient}


def engine_results(engine, xt, yt, x, p, threads):
    both = engine.predict_with_gradient(xt, yt, x, p, threads=threads)
    return {
        "weights": engine.weights(xt, x, p, threads=threads),
        "derivatives": engine.derivatives(xt, x, p, threads=threads),
        "predict": engine.predict(xt, yt, x, p, threads=threads),
        "predict_gradient": engine.predict_gradient(xt, yt, x, p, threads=threads),
        "predict_with_gradient[0]": both[0],
        "predict_with_gradient[1]": both[1],
    }


def assert_all_match(got, want):
    want = dict(
        want,
        **{"predict_with_gradient[0]": want["predict"], "predict_with_gradient[1]": want["predict_gradient"]},
    )
    for name, value in got.items():
        assert value.dtype == np.float64 and value.flags.c_contiguous, name
        assert value.shape == want[name].shape, (name, value.shape, want[name].shape)
        assert_same_bits(value, want[name], name)


def outputs_for(rng, nt, ny=2, special=False):
    yt = rng.standard_normal((nt, ny)) * 10.0 ** rng.uniform(-3, 3)
    if special and nt >= 3:
        yt[0, 0], yt[1, -1], yt[2, 0] = np.nan, np.inf, -np.inf
    return yt


@pytest.mark.parametrize("problem", PROBLEMS, ids=lambda pr: pr.name)
def test_problems_match_the_core_and_the_reference(quelvin, engine, problem):
    xt, x = problem.data()
    rng = np.random.default_rng(problem.seed + 100)
    yt = outputs_for(rng, problem.nt, ny=1 + problem.seed % 3)
    want = expected(quelvin, xt, yt, x, problem.p)
    for threads in sorted({1, 3, CORES}):
        assert_all_match(engine_results(engine, xt, yt, x, problem.p, threads), want)
    nx, nt, n, p = problem.nx, problem.nt, problem.n, problem.p
    assert_same_bits(
        engine.weights(xt, x, p), reference.compute_jac(nx, nt, p, xt, n, x), "weights vs reference"
    )
    d = engine.derivatives(xt, x, p)
    for kx in problem.kxs():
        assert_same_bits(
            d[kx], reference.compute_jac_derivs(nx, nt, p, xt, n, kx, x), f"derivative {kx} vs reference"
        )


@pytest.fixture(scope="module")
def large_problem():
    """Enough rows for many blocks of work, with hits, duplicates and non-finite values."""
    rng = np.random.default_rng(77)
    nt, nx, n = 400, 3, 3000
    xt = rng.standard_normal((nt, nx))
    xt[::37] = xt[5]
    x = rng.standard_normal((n, nx))
    x[::53] = xt[rng.integers(0, nt, len(x[::53]))]
    x[7, 1] = np.nan
    x[11, 0] = np.inf
    yt = outputs_for(rng, nt, ny=2)
    yt[100, 1] = np.nan
    return xt, yt, x


@pytest.fixture(scope="module")
def few_long_rows():
    """Fewer groups of four rows than threads, each row longer than a block of work:
    blocks of one, two, three and four rows, depending on the thread count."""
    rng = np.random.default_rng(78)
    nt, nx, n = 14_000, 3, 10
    xt = rng.standard_normal((nt, nx))
    xt[::997] = xt[3]
    x = rng.standard_normal((n, nx))
    x[5] = xt[3]
    x[7, 2] = np.nan
    return xt, outputs_for(rng, nt, ny=2), x


@pytest.mark.parametrize("p", [2.5, -1.5])
@pytest.mark.parametrize("problem", ["large_problem", "few_long_rows"])
def test_every_thread_count_gives_the_same_bits(quelvin, engine, request, problem, p):
    xt, yt, x = request.getfixturevalue(problem)
    want = expected(quelvin, xt, yt, x, p)
    for threads in range(1, max(CORES, 16) + 1):
        assert_all_match(engine_results(engine, xt, yt, x, p, threads), want)


@pytest.mark.parametrize("p", POWERS)
def test_adversarial_values_in_inputs_and_outputs(quelvin, engine, p):
    rng = np.random.default_rng(int(abs(p) * 10) + 3)
    nt, nx = 24, 2
    xt = rng.standard_normal((nt, nx))
    xt[3] = xt[9]  # duplicated training points
    xt[4] = [1e-160, 0.0]  # subnormal squares
    xt[5] = [1e155, -1e155]  # overflowing squares
    xt[6] = [KNOWN_SQUARE_UNLIKE_PRODUCT, 1.0]
    xt[7, 0] = 2.0**-540
    x = rng.standard_normal((16, nx))
    x[0] = xt[3]  # hit on the lowest of two coinciding points
    x[1] = [1e-170, 0.0]  # squares underflowing to zero
    x[2] = [np.nan, 0.0]
    x[3] = [np.inf, 1.0]
    x[4] = [KNOWN_SQUARE_UNLIKE_PRODUCT, 0.0]
    x[5] = [1e200, 1e200]
    x[6] = xt[5]
    x[7] = [-np.inf, np.inf]
    for yt in (outputs_for(rng, nt, ny=1), outputs_for(rng, nt, ny=3, special=True)):
        want = expected(quelvin, xt, yt, x, p)
        for threads in (1, 4):
            assert_all_match(engine_results(engine, xt, yt, x, p, threads), want)
        with_nan_training = xt.copy()
        with_nan_training[2, 1] = np.nan
        assert_all_match(
            engine_results(engine, with_nan_training, yt, x, p, 2),
            expected(quelvin, with_nan_training, yt, x, p),
        )


@pytest.mark.parametrize(
    "nt, nx, n",
    [(0, 3, 5), (4, 0, 5), (4, 3, 0), (0, 0, 0), (0, 0, 3), (1, 1, 1)],
)
def test_empty_dimensions(quelvin, engine, nt, nx, n):
    rng = np.random.default_rng(nt * 100 + nx * 10 + n)
    xt = rng.standard_normal((nt, nx))
    x = rng.standard_normal((n, nx))
    yt = rng.standard_normal((nt, 2))
    got = engine_results(engine, xt, yt, x, 2.5, 3)
    assert got["weights"].shape == (n, nt)
    assert got["derivatives"].shape == (nx, n, nt)
    assert got["predict"].shape == (n, 2)
    assert got["predict_gradient"].shape == (n, nx, 2)
    if nt == 0:
        # Sums over no training point are +0.0 (not -0.0).
        assert_same_bits(got["predict"], np.zeros((n, 2)), "prediction without training points")
        assert_same_bits(got["predict_gradient"], np.zeros((n, nx, 2)), "gradient without training points")
    elif nx == 0:
        # Every row is an exact hit on training point 0.
        assert_same_bits(got["weights"], np.tile(np.eye(nt)[0], (n, 1)), "weights without coordinates")
        assert_same_bits(got["predict"], np.tile(0.0 + yt[0], (n, 1)), "prediction without coordinates")
    if nt and n:
        assert_all_match(got, expected(quelvin, xt, yt, x, 2.5))


def test_worked_example(engine):
    xt = np.array([[0.0], [3.0]])
    yt = np.array([[10.0], [20.0]])
    x = np.array([[1.0]])
    assert engine.weights(xt, x, 2.0).tolist() == [[0.8, 0.2]]
    assert engine.derivatives(xt, x, 2.0).tolist() == [[[-0.48, 0.48]]]
    assert engine.predict(xt, yt, x, 2.0).tolist() == [[0.8 * 10.0 + 0.2 * 20.0]]
    assert engine.predict_gradient(xt, yt, x, 2.0).tolist() == [[[-0.48 * 10.0 + 0.48 * 20.0]]]


@pytest.mark.parametrize("nt, nx", [(12_000, 1), (9_000, 2), (3_000, 40)])
def test_many_training_points(quelvin, engine, nt, nx):
    # Training points in several blocks of the cache's size, at few and many coordinates:
    # the same bits as the core's whole rows.
    rng = np.random.default_rng(nt + nx)
    xt = rng.standard_normal((nt, nx))
    yt = rng.standard_normal((nt, 1))
    x = rng.standard_normal((24, nx))
    x[5] = xt[17]
    want = expected(quelvin, xt, yt, x, 2.5)
    assert_all_match(engine_results(engine, xt, yt, x, 2.5, 2), want)


def test_empty_results_visit_no_row(engine):
    # 2**31 points without coordinates: each would be an exact hit, but nothing is asked
    # that has an entry, so the call returns at once instead of visiting them.
    xt, x = np.zeros((3, 0)), np.empty((2**31, 0))
    assert engine.derivatives(xt, x, 2.0, threads=4).shape == (0, 2**31, 3)
    assert engine.predict(xt, np.zeros((3, 0)), x, 2.0).shape == (2**31, 0)
    assert engine.predict_gradient(np.zeros((3, 0)), np.ones((3, 1)), x, 2.0).shape == (2**31, 0, 1)


@pytest.mark.parametrize("p", [2.5, 2.0])
def test_hits_and_sums_across_blocks_of_training_points(quelvin, engine, p):
    # More training points than a block of any cache holds: a hit found in a late block, on
    # the lower of two coinciding points, NaN and a subnormal square in late blocks, and sums
    # carried across blocks, give the core's rows on every thread count. On all of a machine's
    # cores the kept values of the threads together pass its last-level cache (32 MiB shared
    # by 15 CPUs here), and go past the caches block by block.
    rng = np.random.default_rng(91)
    nt, nx = 90_000, 2
    xt = rng.standard_normal((nt, nx))
    xt[88_000] = xt[61_000]
    xt[70_000, 1] = np.nan
    x = rng.standard_normal((11, nx))
    x[2] = xt[61_000]
    x[5] = xt[89_999]
    x[9] = xt[0]
    x[7] = xt[40_000] + [1e-160, 0.0]
    yt = outputs_for(rng, nt, ny=2)
    clean = np.isfinite(xt).all(axis=1)
    want = expected(quelvin, xt[clean], yt[clean], x, p)
    for threads in sorted({1, 3, CORES}):
        assert_all_match(engine_results(engine, xt[clean], yt[clean], x, p, threads), want)
    # With the NaN point, rows without a hit are NaN and the hits keep their one-hot rows.
    assert_all_match(engine_results(engine, xt, yt, x, p, 2), expected(quelvin, xt, yt, x, p))
