"""Reference for the weight matrix and its derivative, to the last bit.

Every power goes through the C library's own ``pow`` (the function the native
kernel calls), applied element by element. Everything else is single IEEE
operations on float64 values: element-wise NumPy additions, subtractions,
products and divisions, each one rounding step and never fused, under
``np.errstate(all="ignore")`` so that a zero divisor gives inf or NaN. A sum
over an axis is never left to NumPy's summation (which pairs terms): it starts
from +0.0 and adds its terms one at a time in index order.

``power`` may be replaced by another two-argument function, so that tests can
show that their data would tell apart a kernel that squares by multiplication.
"""

from __future__ import annotations

import ctypes
import ctypes.util

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm_pow = _libm.pow
libm_pow.restype = ctypes.c_double
libm_pow.argtypes = (ctypes.c_double, ctypes.c_double)


def pow_by_product_for_squares(base: float, exponent: float) -> float:
    """A wrong power: squares by multiplication, everything else by the library."""
    return base * base if exponent == 2.0 else libm_pow(base, exponent)


def _elementwise(power):
    ufunc = np.frompyfunc(power, 2, 1)

    def apply(base, exponent):
        return np.asarray(ufunc(base, exponent), dtype=np.float64)

    return apply


def _points(values, count, nx):
    flat = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)[: count * nx]
    return flat.reshape(count, nx)


def _sum_in_order(columns):
    """Sum of the columns of an (n, m) array, left to right, one row each."""
    total = np.zeros(columns.shape[0])
    for j in range(columns.shape[1]):
        total = total + columns[:, j]
    return total


class _RawWeights:
    """Squared distances and raw weights of n prediction points to nt training points."""

    def __init__(self, nx, nt, p, xt, n, x, power):
        self.pow = _elementwise(power)
        self.points = _points(x, n, nx)
        self.training = _points(xt, nt, nx)
        self.e = (-p) * 0.5
        differences = self.points[:, None, :] - self.training[None, :, :]
        squares = self.pow(differences, 2.0).reshape(n, nt, nx)
        self.d2 = np.zeros((n, nt))
        for k in range(nx):
            self.d2 = self.d2 + squares[:, :, k]
        self.weights = self.pow(self.d2, self.e).reshape(n, nt)

    def hits(self):
        """Per row: whether some squared distance is 0.0, and the lowest such index.

        The smallest squared distance starts at 1.0 and is replaced only by a
        strictly smaller one: NaN never replaces it and the lowest index stays.
        """
        n, nt = self.d2.shape
        smallest = np.ones(n)
        index = np.zeros(n, dtype=np.int64)
        for j in range(nt):
            closer = self.d2[:, j] < smallest
            smallest = np.where(closer, self.d2[:, j], smallest)
            index = np.where(closer, j, index)
        return smallest == 0.0, index


def compute_jac(nx, nt, p, xt, n, x, power=libm_pow) -> np.ndarray:
    """The n x nt weight matrix (an empty one for n <= 0)."""
    n = max(n, 0)
    with np.errstate(all="ignore"):
        raw = _RawWeights(nx, nt, p, xt, n, x, power)
        out = raw.weights / _sum_in_order(raw.weights)[:, None]
        hit, index = raw.hits()
        out[hit] = 0.0
        out[np.flatnonzero(hit), index[hit]] = 1.0
    return out


def compute_jac_derivs(nx, nt, p, xt, n, kx, x, power=libm_pow) -> np.ndarray:
    """The n x nt derivative of the weight matrix along coordinate kx."""
    n = max(n, 0)
    with np.errstate(all="ignore"):
        raw = _RawWeights(nx, nt, p, xt, n, x, power)
        out = np.zeros((n, nt))
        if nt == 0:
            return out
        diff = raw.points[:, kx, None] - raw.training[None, :, kx]
        derivs = (raw.pow(raw.d2, raw.e - 1.0).reshape(n, nt) * raw.e) * (diff + diff)
        s = _sum_in_order(raw.weights)[:, None]
        ds = _sum_in_order(derivs)[:, None]
        big_p = raw.pow(s, 2.0).reshape(n, 1)
        out = (s * derivs - ds * raw.weights) / big_p
        hit, _ = raw.hits()
        out[hit] = 0.0
    return out
