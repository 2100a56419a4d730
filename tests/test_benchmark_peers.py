"""The benchmark's numba peers compute what the core computes, but for squares.

They square by multiplication, which is why they are not bit-exact in general.
On coordinates whose differences and squares are exact (multiples of 1/32 near
1) that makes no difference, so any other departure from the core's arithmetic
(an order of sums, the quotient rule, the estimator's products) shows as a
differing bit there.
"""

import sys
from pathlib import Path

import numpy as np
import pytest

from support.sanitized import not_sanitized

pytest.importorskip("numba")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
import numba_peers  # noqa: E402
from engine_bench import weighted_sums  # noqa: E402

pytestmark = not_sanitized("numba's compiler, not the extension, would run under the sanitizers")

NX, NT, N, NY = 3, 40, 12, 2


def core_results(PyIDW, xt, yt, x, p):
    """Weights, all derivatives, prediction and gradient as the core and the estimator make them."""
    n, nx = x.shape
    nt = xt.shape[0]
    model = PyIDW()
    model.setup(nx, nt, p, xt.reshape(-1))
    weights = np.empty((n, nt))
    model.compute_jac(n, x.reshape(-1), weights.reshape(-1))
    predict = np.empty((n, yt.shape[1]))
    weighted_sums(weights.copy(), yt, predict)
    derivatives = np.empty((nx, n, nt))
    gradient = np.empty((n, nx, yt.shape[1]))
    for kx in range(nx):
        model.compute_jac_derivs(n, kx, x.reshape(-1), derivatives[kx].reshape(-1))
        weighted_sums(derivatives[kx].copy(), yt, gradient[:, kx])
    return {"weights": weights, "derivatives": derivatives, "predict": predict, "predict_gradient": gradient}


def peer_result(peers, op, xt, yt, x, p, like):
    out = np.full_like(like, np.nan)
    args = (xt, x, p, out) if op in ("weights", "derivatives") else (xt, yt, x, p, out)
    getattr(peers, op)(*args)
    return out


def inputs(rng, exact_squares):
    if exact_squares:
        xt = rng.integers(-40, 40, size=(NT, NX)) / 32.0
        x = rng.integers(-40, 40, size=(N, NX)) / 32.0 + 1.0 / 64.0
    else:
        xt = rng.uniform(size=(NT, NX))
        x = rng.uniform(size=(N, NX))
    x[2] = xt[5]  # an exact hit
    return xt, rng.standard_normal((NT, NY)), x


OPS = ("weights", "derivatives", "predict", "predict_gradient")


@pytest.mark.parametrize("variant", ["serial", "parallel"])
@pytest.mark.parametrize("p", [2.0, 2.5])
def test_peers_match_the_core_where_squares_are_exact(PyIDW, variant, p):
    xt, yt, x = inputs(np.random.default_rng(7), exact_squares=True)
    ours = core_results(PyIDW, xt, yt, x, p)
    peers = getattr(numba_peers, variant)
    for op in OPS:
        theirs = peer_result(peers, op, xt, yt, x, p, ours[op])
        assert (theirs.view(np.uint64) == ours[op].view(np.uint64)).all(), op


def test_peers_agree_with_the_core_within_rounding(PyIDW):
    xt, yt, x = inputs(np.random.default_rng(8), exact_squares=False)
    ours = core_results(PyIDW, xt, yt, x, 2.5)
    for op in OPS:
        theirs = peer_result(numba_peers.serial, op, xt, yt, x, 2.5, ours[op])
        scale = np.abs(ours[op]).max()
        np.testing.assert_allclose(theirs, ours[op], rtol=1e-12, atol=1e-14 * scale, err_msg=op)
