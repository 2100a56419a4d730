"""What a numba user writes for the estimator's work: plain loops with math.pow.

Each peer follows the documented arithmetic (sums from +0.0 in increasing
index order, the quotient rule for derivatives, the estimator's order of
products and sums), except for squares: they are written as users write them,
``d * d``, where the contract asks for the library's pow(d, 2.0). That, and
nothing else, is why these peers are not bit-exact.

Every peer exists twice: ``serial`` (a plain ``@njit`` loop) and ``parallel``
(``parallel=True``, rows spread over numba's threads by ``prange``; set the
count with ``numba.set_num_threads``). Arrays are 2-D, C-contiguous float64:
xt (nt, nx), yt (nt, ny), x (n, nx).

    weights(xt, x, p, out)              out (n, nt)
    derivatives(xt, x, p, out)          out (nx, n, nt)
    predict(xt, yt, x, p, out)          out (n, ny)
    predict_gradient(xt, yt, x, p, out) out (n, nx, ny)

``AVAILABLE`` is False, and ``MISSING`` says why, where numba cannot be imported.
"""

from __future__ import annotations

import math
from types import SimpleNamespace

import numpy as np

try:
    import numba
    from numba import prange
except ImportError as error:  # an optional benchmark dependency
    numba = None
    AVAILABLE = False
    MISSING = f"numba cannot be imported ({error})"
    VERSION = None
else:
    AVAILABLE = True
    MISSING = ""
    VERSION = numba.__version__


def _distances(xt, x, i, d2):
    """Squared distances of row i to every training point into d2 (squares by
    products); the first training point at distance 0.0, or -1."""
    nt, nx = xt.shape
    hit = -1
    for j in range(nt):
        s = 0.0
        for k in range(nx):
            d = x[i, k] - xt[j, k]
            s += d * d
        d2[j] = s
        if s == 0.0 and hit < 0:
            hit = j
    return hit


def _weights(xt, x, p, out):
    n = x.shape[0]
    nt = xt.shape[0]
    e = -p * 0.5
    for i in prange(n):
        hit = distances(xt, x, i, out[i])
        if hit >= 0:
            for j in range(nt):
                out[i, j] = 0.0
            out[i, hit] = 1.0
            continue
        s = 0.0
        for j in range(nt):
            w = math.pow(out[i, j], e)
            out[i, j] = w
            s += w
        for j in range(nt):
            out[i, j] = out[i, j] / s


def _predict(xt, yt, x, p, out):
    n = x.shape[0]
    nt = xt.shape[0]
    ny = yt.shape[1]
    e = -p * 0.5
    for i in prange(n):
        w = np.empty(nt)
        hit = distances(xt, x, i, w)
        if hit >= 0:
            for c in range(ny):
                out[i, c] = yt[hit, c]
            continue
        s = 0.0
        for j in range(nt):
            w[j] = math.pow(w[j], e)
            s += w[j]
        for c in range(ny):
            out[i, c] = 0.0
        for j in range(nt):
            wj = w[j] / s
            for c in range(ny):
                out[i, c] += wj * yt[j, c]


def _row_terms(xt, x, i, e):
    """Raw weights w, slope factors v = pow(d2, e - 1) * e and the sums of
    the raw weights and of their derivatives (ds, one per coordinate) of row
    i; returns (s, hit, w, v, ds), hit True (and s 0.0) for an exact hit."""
    nt, nx = xt.shape
    w = np.empty(nt)
    v = np.empty(nt)
    ds = np.empty(nx)
    if distances(xt, x, i, w) >= 0:
        return 0.0, True, w, v, ds
    s = 0.0
    for k in range(nx):
        ds[k] = 0.0
    for j in range(nt):
        d2 = w[j]
        v[j] = math.pow(d2, e - 1.0) * e
        w[j] = math.pow(d2, e)
        s += w[j]
        for k in range(nx):
            d = x[i, k] - xt[j, k]
            ds[k] += v[j] * (d + d)
    return s, False, w, v, ds


def _derivatives(xt, x, p, out):
    n, nx = x.shape
    nt = xt.shape[0]
    e = -p * 0.5
    for i in prange(n):
        s, hit, w, v, ds = row_terms(xt, x, i, e)
        for k in range(nx):
            if hit:
                for j in range(nt):
                    out[k, i, j] = 0.0
                continue
            ss = s * s
            for j in range(nt):
                d = x[i, k] - xt[j, k]
                out[k, i, j] = (s * (v[j] * (d + d)) - ds[k] * w[j]) / ss


def _predict_gradient(xt, yt, x, p, out):
    n, nx = x.shape
    nt = xt.shape[0]
    ny = yt.shape[1]
    e = -p * 0.5
    for i in prange(n):
        s, hit, w, v, ds = row_terms(xt, x, i, e)
        for k in range(nx):
            for c in range(ny):
                out[i, k, c] = 0.0
        if hit:
            continue
        ss = s * s
        for j in range(nt):
            for k in range(nx):
                d = x[i, k] - xt[j, k]
                dw = (s * (v[j] * (d + d)) - ds[k] * w[j]) / ss
                for c in range(ny):
                    out[i, k, c] += dw * yt[j, c]


def _compile(parallel):
    # No on-disk cache: with one, the serial and the parallel build of a function
    # shared an entry, and the parallel peers ran on one thread.
    jit = numba.njit(parallel=parallel)
    return SimpleNamespace(
        weights=jit(_weights),
        derivatives=jit(_derivatives),
        predict=jit(_predict),
        predict_gradient=jit(_predict_gradient),
    )


if AVAILABLE:
    # Found by the peers as globals when they are compiled.
    distances = numba.njit(_distances)
    row_terms = numba.njit(_row_terms)
    serial = _compile(False)
    parallel = _compile(True)
else:
    serial = parallel = None
