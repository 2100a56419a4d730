"""What a NumPy user writes instead of the core, and where its bits part from ours.

The peer broadcasts over chunks of rows: np.square and a sum over the
coordinates for the squared distances, np.power for the powers, sums over the
training points for the normalisation, and ``@`` (BLAS) for the products with
the training outputs. ``explain`` takes it apart step by step: it swaps the
peer's sums for sequential ones, then its squares for the C library's
pow(d, 2.0), then its powers for the library's pow, and counts after each step
how many entries still differ from the core's.
"""

from __future__ import annotations

import ctypes
import ctypes.util

import numpy as np

PEER_CHUNK = 1 << 17  # elements of the (rows, nt, nx) difference block per step

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm_pow = _libm.pow
libm_pow.restype = ctypes.c_double
libm_pow.argtypes = (ctypes.c_double, ctypes.c_double)
_libm_pow_each = np.frompyfunc(libm_pow, 2, 1)


def library_pow(base, exponent):
    """The C library's pow, element by element (slow: for samples only)."""
    return np.asarray(_libm_pow_each(base, exponent), dtype=np.float64)


def _rows_per_step(nt, nx):
    return max(1, PEER_CHUNK // max(1, nt * nx))


def _row_chunks(n, nx, nt, x, xt, out):
    """The chunks of rows of flat arrays in the core's layout: for each, the differences of its
    points to the training points, (rows, nt, nx), and its rows of out, (rows, nt), to fill."""
    points, training, rows_out = x.reshape(n, nx), xt.reshape(nt, nx), out.reshape(n, nt)
    rows = _rows_per_step(nt, nx)
    for a in range(0, n, rows):
        b = min(n, a + rows)
        yield points[a:b, None, :] - training[None, :, :], rows_out[a:b]


def peer_jac(n, nx, nt, p, x, xt, out):
    """The weight matrix, flat arrays in the core's layout."""
    e = -p * 0.5
    with np.errstate(all="ignore"):
        for diff, rows_out in _row_chunks(n, nx, nt, x, xt, out):
            d2 = np.square(diff).sum(axis=2)
            w = np.power(d2, e)
            block = w / w.sum(axis=1, keepdims=True)
            hit = d2 == 0.0
            hit_rows = hit.any(axis=1)
            if hit_rows.any():
                block[hit_rows] = 0.0
                block[hit_rows, hit[hit_rows].argmax(axis=1)] = 1.0
            rows_out[...] = block


def peer_jac_derivs(n, kx, nx, nt, p, x, xt, out):
    """The derivative of the weight matrix along coordinate kx."""
    e = -p * 0.5
    with np.errstate(all="ignore"):
        for diff, rows_out in _row_chunks(n, nx, nt, x, xt, out):
            d2 = np.square(diff).sum(axis=2)
            w = np.power(d2, e)
            dw = np.power(d2, e - 1.0) * e * (2.0 * diff[:, :, kx])
            s = w.sum(axis=1, keepdims=True)
            ds = dw.sum(axis=1, keepdims=True)
            block = (s * dw - ds * w) / np.power(s, 2.0)
            block[(d2 == 0.0).any(axis=1)] = 0.0
            rows_out[...] = block


# The estimator's operations, on 2-D arrays xt (nt, nx), yt (nt, ny), x (n, nx).


def weights(xt, x, p, out):
    (n, nx), nt = x.shape, xt.shape[0]
    peer_jac(n, nx, nt, p, x.reshape(-1), xt.reshape(-1), out.reshape(-1))


def derivatives(xt, x, p, out):
    (n, nx), nt = x.shape, xt.shape[0]
    for kx in range(nx):
        peer_jac_derivs(n, kx, nx, nt, p, x.reshape(-1), xt.reshape(-1), out[kx].reshape(-1))


def predict(xt, yt, x, p, out, scratch):
    weights(xt, x, p, scratch)
    np.matmul(scratch, yt, out=out)


def predict_gradient(xt, yt, x, p, out, scratch):
    (n, nx), nt = x.shape, xt.shape[0]
    for kx in range(nx):
        peer_jac_derivs(n, kx, nx, nt, p, x.reshape(-1), xt.reshape(-1), scratch.reshape(-1))
        np.matmul(scratch, yt, out=out[:, kx])


# Where the bits part ---------------------------------------------------------------


def _sequential(terms, axis):
    """The sum along axis from +0.0, one term at a time in index order."""
    return np.add.accumulate(np.moveaxis(terms, axis, -1), axis=-1)[..., -1] + 0.0


def _differ(a, b):
    return np.count_nonzero(a.view(np.uint64) != b.view(np.uint64)) / max(1, a.size)


def _steps(x, xt, p, kx, squares, sums, powers):
    """The peer's weights and derivatives along kx with the given parts."""
    e = -p * 0.5
    diff = x[:, None, :] - xt[None, :, :]
    d2 = sums(squares(diff), 2)
    w = powers(d2, e)
    dw = (powers(d2, e - 1.0) * e) * (2.0 * diff[:, :, kx])
    s = sums(w, 1)[:, None]
    ds = sums(dw, 1)[:, None]
    return w / s, (s * dw - ds * w) / squares(s), d2


def explain(x, xt, p, ours_w, ours_d, kx=0):
    """Shares of entries that differ from ours, and of the parts that make them.

    x (r, nx), xt (nt, nx): a sample without exact hits; ours_w and ours_d the
    core's weights and derivatives along kx for it.
    """
    pairwise = lambda terms, axis: terms.sum(axis=axis)  # noqa: E731
    numpy_square = np.square
    numpy_power = np.power
    lib_square = lambda d: library_pow(d, 2.0)  # noqa: E731
    with np.errstate(all="ignore"):
        diff = x[:, None, :] - xt[None, :, :]
        lib_squares = lib_square(diff)
        lib_d2 = _sequential(lib_squares, 2)
        e = -p * 0.5
        w = library_pow(lib_d2, e)
        found = {
            "squares": _differ(np.square(diff), lib_squares),
            "d2 sums": _differ(np.square(diff).sum(axis=2), _sequential(np.square(diff), 2)),
            "power e": _differ(np.power(lib_d2, e), w),
            "power e-1": _differ(np.power(lib_d2, e - 1.0), library_pow(lib_d2, e - 1.0)),
            "row sums": _differ(w.sum(axis=1), _sequential(w, 1)),
        }
        steps = {}
        for name, parts in (
            ("peer", (numpy_square, pairwise, numpy_power)),
            ("+ sequential sums", (numpy_square, _sequential, numpy_power)),
            ("+ library squares", (lib_square, _sequential, numpy_power)),
            ("+ library powers", (lib_square, _sequential, library_pow)),
        ):
            peer_w, peer_d, _ = _steps(x, xt, p, kx, *parts)
            steps[name] = (_differ(peer_w, ours_w), _differ(peer_d, ours_d))
    return found, steps


def power_agreement(exponents, count, rng):
    """Share of inputs where np.power differs from the library's pow, per
    exponent, over count positive doubles spread over many binades."""
    bases = np.exp(rng.uniform(-40.0, 40.0, size=count))
    with np.errstate(all="ignore"):
        return {e: _differ(np.power(bases, e), library_pow(bases, e)) for e in exponents}
