"""Inverse-distance-weighting regression on top of the native ``PyIDW`` core.

``IDWRegressor`` follows the conventions of scikit-learn estimators (hyper-parameters
stored unchanged by the constructor, ``fit`` returning the estimator, fitted attributes
ending in an underscore, ``get_params``/``set_params``) without depending on it.

Predictions are the weight matrix of the native core multiplied by the training
outputs. That product is defined to the last bit so that results do not depend on
how prediction points are split into chunks, on the BLAS library or on its thread
count: entry (i, c) of a prediction is the sum over training points j, in increasing
order of j, of the rounded products ``w[i, j] * y[j, c]``, added one at a time into a
single accumulator that starts from +0.0 (no fused multiply-add, no pairwise or
blocked summation). The same rule applies to the gradient with the derivative
matrices in place of the weights.
"""

from __future__ import annotations

import numbers
import operator
from typing import Any

import numpy as np
import numpy.typing as npt

from .quelvin import PyIDW

__all__ = ["IDWRegressor", "NotFittedError"]

_INT32_MAX = 2**31 - 1
# Prediction rows per native call when ``chunk_size`` is None: enough to make the
# per-call overhead negligible while the chunk x n_training buffer stays small.
_AUTO_CHUNK_VALUES = 1 << 18
_AUTO_CHUNK_MAX_ROWS = 4096
_REAL_KINDS = "biuf"
_PICKLE_FORMAT = 1


class NotFittedError(ValueError, AttributeError):
    """Raised when an estimator is used for prediction before ``fit``."""


def _as_real_array(values: Any, name: str) -> npt.NDArray[Any]:
    try:
        array = np.asarray(values)
    except (TypeError, ValueError) as error:
        raise type(error)(f"{name} must be an array of real numbers: {error}") from None
    if array.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must hold real numbers, got an array of dtype {array.dtype}")
    return array


def _owned_float64(array: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    """A private, read-only, C-contiguous float64 copy."""
    owned = np.array(array, dtype=np.float64, order="C", copy=True)
    owned.flags.writeable = False
    return owned


def _require_finite(array: npt.NDArray[np.float64], name: str) -> None:
    if not np.isfinite(array).all():
        raise ValueError(f"{name} contains NaN or infinity")


def _weighted_sums(
    matrix: npt.NDArray[np.float64],
    outputs: npt.NDArray[np.float64],
    out: npt.NDArray[np.float64],
) -> None:
    """out[i, c] = sum_j matrix[i, j] * outputs[j, c], summed in order of j.

    ``matrix`` is overwritten. ``np.add.accumulate`` is a running sum by definition
    (r[j] = r[j - 1] + a[j]), so its last column is the single-accumulator sum in
    increasing j; adding +0.0 gives the sum that starts from +0.0 (it turns a sum of
    negative zeros into +0.0 and changes nothing else). Rows are independent, so
    the result of a row does not depend on the chunk it was computed in.
    """
    if outputs.shape[1] == 1:
        np.multiply(matrix, outputs[:, 0], out=matrix)
        np.add.accumulate(matrix, axis=1, out=matrix)
        np.add(matrix[:, -1], 0.0, out=out[:, 0])
        return
    products = np.empty_like(matrix)
    for c in range(outputs.shape[1]):
        np.multiply(matrix, outputs[:, c], out=products)
        np.add.accumulate(products, axis=1, out=products)
        np.add(products[:, -1], 0.0, out=out[:, c])


class IDWRegressor:
    """Inverse-distance-weighting interpolator.

    A prediction is the mean of the training outputs weighted by
    (distance to the training point) ** -p, normalised per prediction point; a
    prediction point that coincides with a training point gets that point's output.

    Parameters
    ----------
    p : float, default 2.0
        The distance power; any finite real number (larger values make the
        interpolant more local; 0 gives the plain mean of the training outputs).
    chunk_size : int or None, default None
        The largest number of prediction points handed to the native core at once;
        memory use of ``predict`` and ``predict_gradient`` is about
        ``chunk_size * n_training * 8`` bytes beside inputs and results. None picks
        a chunk of at most 2**18 weights (2 MiB), and at most 4096 rows. The chunk
        size never changes results.

    Attributes (after ``fit``)
    --------------------------
    training_inputs_ : ndarray of shape (n_training, n_features), read-only
    training_outputs_ : ndarray of shape (n_training,) or (n_training, n_outputs), read-only
    n_features_in_ : int
    n_outputs_ : int
    """

    def __init__(self, p: float = 2.0, chunk_size: int | None = None) -> None:
        self.p = p
        self.chunk_size = chunk_size

    # Hyper-parameters -------------------------------------------------------------

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        return {"p": self.p, "chunk_size": self.chunk_size}

    def set_params(self, **params: Any) -> IDWRegressor:
        valid = self.get_params()
        for key, value in params.items():
            if key not in valid:
                raise ValueError(
                    f"Invalid parameter {key!r} for estimator {type(self).__name__}; "
                    f"valid parameters are {sorted(valid)}"
                )
            setattr(self, key, value)
        return self

    def __repr__(self) -> str:
        return f"{type(self).__name__}(p={self.p!r}, chunk_size={self.chunk_size!r})"

    def _checked_power(self) -> float:
        p = self.p
        if isinstance(p, (bool, np.bool_)) or not isinstance(p, numbers.Real):
            raise TypeError(f"p must be a real number, got {type(p).__name__}")
        power = float(p)
        if not np.isfinite(power):
            raise ValueError(f"p must be finite, got {power!r}")
        return power

    def _checked_chunk_rows(self, n_training: int, n_features: int) -> int:
        # Every count handed to the native core stays within 32 bits.
        limit = min(_INT32_MAX // n_training, _INT32_MAX // n_features)
        chunk_size = self.chunk_size
        if chunk_size is None:
            return max(1, min(_AUTO_CHUNK_MAX_ROWS, _AUTO_CHUNK_VALUES // n_training, limit))
        if isinstance(chunk_size, (bool, np.bool_)):
            raise TypeError("chunk_size must be a positive integer or None, got bool")
        try:
            rows = operator.index(chunk_size)
        except TypeError:
            raise TypeError(
                f"chunk_size must be a positive integer or None, got {type(chunk_size).__name__}"
            ) from None
        if rows < 1:
            raise ValueError(f"chunk_size must be a positive integer or None, got {rows}")
        return min(rows, limit)

    # Training ---------------------------------------------------------------------

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> IDWRegressor:
        """Keeps copies of the training data and hands the inputs to the native core.

        X: array of shape (n_training, n_features); y: array of shape (n_training,)
        or (n_training, n_outputs). Both must hold finite real numbers. Returns self.
        """
        inputs = _as_real_array(X, "X")
        outputs = _as_real_array(y, "y")
        if inputs.ndim != 2:
            raise ValueError(
                f"X must be a 2-D array of shape (n_samples, n_features), got {inputs.ndim}-D "
                f"with shape {inputs.shape}"
            )
        n_training, n_features = inputs.shape
        if n_training < 1 or n_features < 1:
            raise ValueError(
                f"X must have at least one sample and one feature, got shape {inputs.shape}"
            )
        if outputs.ndim not in (1, 2) or outputs.shape[0] != n_training:
            raise ValueError(
                f"y must have shape ({n_training},) or ({n_training}, n_outputs) to match X, "
                f"got {outputs.shape}"
            )
        if outputs.ndim == 2 and outputs.shape[1] < 1:
            raise ValueError(f"y must have at least one output column, got shape {outputs.shape}")
        if n_training * n_features > _INT32_MAX:
            raise ValueError(
                f"X holds {n_training * n_features} values; at most {_INT32_MAX} are supported"
            )
        power = self._checked_power()
        inputs = _owned_float64(inputs)
        outputs = _owned_float64(outputs)
        _require_finite(inputs, "X")
        _require_finite(outputs, "y")
        self._install(inputs, outputs, power)
        return self

    def _install(
        self,
        inputs: npt.NDArray[np.float64],
        outputs: npt.NDArray[np.float64],
        power: float,
    ) -> None:
        kernel = PyIDW()
        kernel.setup(inputs.shape[1], inputs.shape[0], power, inputs.reshape(-1))
        self._kernel = kernel
        self._kernel_power = power
        self._outputs_2d = outputs.reshape(outputs.shape[0], -1)
        self.training_inputs_ = inputs
        self.training_outputs_ = outputs
        self.n_features_in_ = int(inputs.shape[1])
        self.n_outputs_ = int(self._outputs_2d.shape[1])

    def _fitted_kernel(self) -> PyIDW:
        if not hasattr(self, "_kernel"):
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet; "
                "call 'fit' with training data before using it"
            )
        power = self._checked_power()
        if power != self._kernel_power:
            # p was changed after fit (set_params): predictions follow the current value.
            self._kernel.setup(
                self.n_features_in_, self.training_inputs_.shape[0], power,
                self.training_inputs_.reshape(-1),
            )
            self._kernel_power = power
        return self._kernel

    # Prediction -------------------------------------------------------------------

    def _prediction_inputs(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        inputs = _as_real_array(X, "X")
        if inputs.ndim != 2:
            raise ValueError(
                f"X must be a 2-D array of shape (n_samples, n_features), got {inputs.ndim}-D "
                f"with shape {inputs.shape}"
            )
        if inputs.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {inputs.shape[1]} features, but {type(self).__name__} was fitted "
                f"with {self.n_features_in_}"
            )
        inputs = np.ascontiguousarray(inputs, dtype=np.float64)
        _require_finite(inputs, "X")
        return inputs

    def _shaped(self, result: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        if self.training_outputs_.ndim == 1:
            return result[..., 0]
        return result

    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Predictions at the points X, shape (n_samples, n_features).

        Returns shape (n_samples,) for 1-D training outputs, else
        (n_samples, n_outputs). Zero rows give an empty result.
        """
        kernel = self._fitted_kernel()
        inputs = self._prediction_inputs(X)
        n, nx = inputs.shape
        nt = self.training_inputs_.shape[0]
        outputs = self._outputs_2d
        result = np.empty((n, outputs.shape[1]), dtype=np.float64)
        rows = self._checked_chunk_rows(nt, nx)
        buffer = np.empty(min(rows, n) * nt, dtype=np.float64)
        for start in range(0, n, rows):
            stop = min(start + rows, n)
            count = stop - start
            jac = buffer[: count * nt]
            kernel.compute_jac(count, inputs[start:stop].reshape(-1), jac)
            _weighted_sums(jac.reshape(count, nt), outputs, result[start:stop])
        return self._shaped(result)

    def predict_gradient(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Derivatives of the predictions with respect to each input coordinate.

        Returns shape (n_samples, n_features) for 1-D training outputs, else
        (n_samples, n_features, n_outputs): entry [i, k] (or [i, k, c]) is the
        derivative of prediction i (output c) along coordinate k of point i. At a
        training point the gradient is zero.
        """
        kernel = self._fitted_kernel()
        inputs = self._prediction_inputs(X)
        n, nx = inputs.shape
        nt = self.training_inputs_.shape[0]
        outputs = self._outputs_2d
        result = np.empty((n, nx, outputs.shape[1]), dtype=np.float64)
        rows = self._checked_chunk_rows(nt, nx)
        buffer = np.empty(min(rows, n) * nt, dtype=np.float64)
        for start in range(0, n, rows):
            stop = min(start + rows, n)
            count = stop - start
            x = inputs[start:stop].reshape(-1)
            jac = buffer[: count * nt]
            for kx in range(nx):
                kernel.compute_jac_derivs(count, kx, x, jac)
                _weighted_sums(jac.reshape(count, nt), outputs, result[start:stop, kx])
        return self._shaped(result)

    # Pickling ---------------------------------------------------------------------
    # The native core refuses pickling; the estimator's state is its hyper-parameters
    # and training data, from which unpickling builds a fresh core.

    def __getstate__(self) -> dict[str, Any]:
        state: dict[str, Any] = {
            "format": _PICKLE_FORMAT,
            "p": self.p,
            "chunk_size": self.chunk_size,
        }
        if hasattr(self, "_kernel"):
            state["training_inputs"] = self.training_inputs_
            state["training_outputs"] = self.training_outputs_
            state["fitted_power"] = self._kernel_power
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        if state.get("format") != _PICKLE_FORMAT:
            raise ValueError(
                f"cannot restore an {type(self).__name__} pickled in format "
                f"{state.get('format')!r}; this version reads format {_PICKLE_FORMAT}"
            )
        self.p = state["p"]
        self.chunk_size = state["chunk_size"]
        if "training_inputs" in state:
            inputs = _owned_float64(state["training_inputs"])
            outputs = _owned_float64(state["training_outputs"])
            if inputs.ndim != 2 or outputs.ndim not in (1, 2) or outputs.shape[0] != inputs.shape[0]:
                raise ValueError("pickled training data has inconsistent shapes")
            self._install(inputs, outputs, float(state["fitted_power"]))
