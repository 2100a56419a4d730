"""Inverse-distance-weighting regression on top of the native batch engine.

``IDWRegressor`` is a scikit-learn regressor: it derives from ``RegressorMixin`` and
``BaseEstimator`` and validates its inputs with scikit-learn's own functions, so it
works inside pipelines, cross-validation and grid searches.

Predictions and gradients come from the batch engine ``pelmo.surrogate_models._engine``,
one call each, with ``n_jobs`` as its thread count and its scaled rows switched on. A
row (prediction point) that stays in the normal range of doubles gets the bits of the
documented ordered sums, so that results do not depend on the thread count, on how
points are split over calls or processes, or on a BLAS library: entry (i, c) of a
prediction is the sum over training points j, in increasing order of j, of the rounded
products ``w[i, j] * y[j, c]`` of ``PyIDW``'s weights, added one at a time into a single
accumulator that starts from +0.0 (no fused multiply-add, no pairwise or blocked
summation); the same rule applies to the gradient with the derivative matrices in place
of the weights. Other rows are computed in scaled form (see ``IDWRegressor``), so that
finite inputs never give NaN or infinity.

Everything a prediction reads is one immutable ``_Fitted`` snapshot, which ``fit`` and
unpickling build completely before they install it in a single assignment: a
prediction made while another thread refits the estimator uses the old model or the
new one, never parts of both.
"""

from __future__ import annotations

import math
import numbers
import operator
import warnings
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, RegressorMixin  # type: ignore[import-untyped]
from sklearn.exceptions import NotFittedError  # type: ignore[import-untyped]
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    _get_feature_names,
    check_array,
    check_is_fitted,
    check_X_y,
    validate_data,
)

from . import _engine, _threads

__all__ = ["IDWRegressor", "NotFittedError"]

_INT32_MAX = 2**31 - 1
# Format 1 held p, chunk_size and the training data; format 2 adds n_jobs and the
# feature names.
_PICKLE_FORMAT = 2
_READABLE_PICKLE_FORMATS = (1, 2)
_FLOAT64 = np.dtype(np.float64)

_CHUNK_SIZE_DEPRECATION = (
    "chunk_size is deprecated and will be removed in a future release: predictions are "
    "no longer computed in chunks, so it has no effect. It never changed a result; leave "
    "it at None."
)


class _Fitted(NamedTuple):
    """The fitted model: everything a prediction reads, never changed once built."""

    xt: npt.NDArray[np.float64]  # (n_training, n_features), C-contiguous, read-only
    yt: npt.NDArray[np.float64]  # (n_training, n_outputs), C-contiguous, read-only
    p: float  # the power of fit, which pickles keep; predictions use the current one
    outputs: npt.NDArray[np.float64]  # yt in the shape y had in fit
    feature_names: npt.NDArray[np.object_] | None


def _frozen(array: npt.ArrayLike, dtype: Any = np.float64) -> npt.NDArray[Any]:
    """A private, C-contiguous copy, returned as a read-only view: unlike the copy
    itself, a view of a read-only array cannot be made writeable again."""
    owned = np.array(array, dtype=dtype, order="C", copy=True)
    owned.flags.writeable = False
    return owned.view()


def _fitted_model(
    xt: npt.NDArray[np.float64],
    outputs: npt.NDArray[np.float64],
    p: float,
    feature_names: npt.NDArray[np.object_] | None,
) -> _Fitted:
    xt = _frozen(xt)
    outputs = _frozen(outputs)
    return _Fitted(xt, outputs.reshape(xt.shape[0], -1), p, outputs, feature_names)


def _checked_power(p: Any) -> float:
    if type(p) is float and math.isfinite(p):
        return p
    if isinstance(p, (bool, np.bool_)) or not isinstance(p, numbers.Real):
        raise TypeError(f"p must be a real number, got {type(p).__name__}")
    try:
        power = float(p)
    except OverflowError:
        raise ValueError(
            f"p must be finite, got a value beyond the range of float ({type(p).__name__})"
        ) from None
    if not math.isfinite(power):
        raise ValueError(f"p must be finite, got {power!r}")
    return power


def _thread_count(n_jobs: Any) -> int:
    """The number of threads ``n_jobs`` asks for: None is 1, -1 the engine's share of the cores
    (what threadpoolctl's limits and loky's workers allow), -k that share but k - 1."""
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, numbers.Integral):
        raise TypeError(f"n_jobs must be an integer or None, got {type(n_jobs).__name__}")
    jobs = int(n_jobs)
    if jobs == 0:
        raise ValueError("n_jobs must not be 0: use None or 1 for one thread, -1 for all cores")
    if jobs > 0:
        return jobs
    return max(1, _threads.all_cores() + 1 + jobs)


def _checked_chunk_size(chunk_size: Any, stacklevel: int) -> int | None:
    if chunk_size is None:
        return None
    warnings.warn(_CHUNK_SIZE_DEPRECATION, FutureWarning, stacklevel=stacklevel)
    return _chunk_rows(chunk_size)


def _chunk_rows(chunk_size: Any) -> int | None:
    if chunk_size is None:
        return None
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
    return rows


class IDWRegressor(RegressorMixin, BaseEstimator):  # type: ignore[misc]
    """Inverse-distance-weighting interpolator.

    A prediction is the mean of the training outputs weighted by
    (distance to the training point) ** -p, normalised per prediction point. A
    prediction point that coincides with a training point gets that point's output
    (the first such point's), whatever ``p`` is.

    Finite inputs and any finite ``p`` give finite predictions and gradients (unless the
    exact gradient itself lies beyond the range of doubles). A prediction point whose
    computation stays in the normal range of doubles gets the bits of the documented
    ordered sums over the training points, the same for every ``n_jobs`` and however the
    points are split over calls. A point where a weight, a derivative, a sum or a
    product would overflow, underflow or become subnormal (large ``p``, points very
    close to each other or to a training point, coordinates of extreme size) is computed
    relative to its nearest training point (its farthest for ``p < 0``) in extended
    precision instead: close to the exact value, but not the bits of the ordered sums.
    Which form a point takes depends on that point alone, so both are the same for every
    ``n_jobs`` and split. Predictions do not depend on the units of the inputs beyond
    rounding (multiplying all inputs by c leaves them as they are and divides the
    gradient by c), and as ``p`` grows they tend to the output of the nearest training
    point. The README's sections on the last bit and on scaled rows give the rule in
    full.

    Parameters
    ----------
    p : float, default=2.0
        The distance power; any finite real number. Larger values make the
        interpolant more local. With ``p = 0`` every training point has the same
        weight, so away from the training points a prediction is the plain mean of
        the training outputs; with ``p < 0`` the weights grow with the distance, so
        the farthest training points count most. In both cases a training point
        still predicts its own output.
    chunk_size : int or None, default=None
        Deprecated, and without effect: setting it to anything but None gives a
        FutureWarning (a value that is not a positive integer is still refused).
        Predictions are computed in one pass per point, with no chunks and no
        n_samples x n_training buffer; the chunk size never changed a result.
    n_jobs : int or None, default=None
        Threads for ``predict`` and ``predict_gradient``, as elsewhere in
        scikit-learn: None means 1, -1 all cores, -k all cores but k - 1 (at least
        one); "all cores" is at most ``OMP_NUM_THREADS`` where that is set (as loky
        sets it in its workers) and at most threadpoolctl's limit while one is in
        force. A positive count is taken as it is. The prediction points are split over that many native threads, the
        calling one included, which run without the interpreter lock; calls of a few
        milliseconds run on the calling thread alone. Checked by ``fit`` and by the
        prediction methods; it never changes a result.

    Attributes
    ----------
    training_inputs_ : ndarray of shape (n_training, n_features), read-only
    training_outputs_ : ndarray of shape (n_training,) or (n_training, n_outputs), read-only
    n_features_in_ : int
    n_outputs_ : int
    feature_names_in_ : ndarray of shape (n_features,), read-only
        Only when ``X`` of ``fit`` had string column names (a data frame).
    """

    _fitted: _Fitted | None = None

    def __init__(self, p: float = 2.0, chunk_size: int | None = None, *, n_jobs: int | None = None) -> None:
        self.p = p
        self.chunk_size = chunk_size
        self.n_jobs = n_jobs

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def __sklearn_is_fitted__(self) -> bool:
        return self._fitted is not None

    # Fitted attributes: views of the snapshot --------------------------------------

    def _fitted_attribute(self, name: str) -> _Fitted:
        fitted = self._fitted
        if fitted is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return fitted

    @property
    def training_inputs_(self) -> npt.NDArray[np.float64]:
        return self._fitted_attribute("training_inputs_").xt

    @property
    def training_outputs_(self) -> npt.NDArray[np.float64]:
        return self._fitted_attribute("training_outputs_").outputs

    @property
    def n_features_in_(self) -> int:
        return int(self._fitted_attribute("n_features_in_").xt.shape[1])

    @property
    def n_outputs_(self) -> int:
        return int(self._fitted_attribute("n_outputs_").yt.shape[1])

    @property
    def feature_names_in_(self) -> npt.NDArray[np.object_]:
        names = self._fitted_attribute("feature_names_in_").feature_names
        if names is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute 'feature_names_in_'")
        return names

    # Training ---------------------------------------------------------------------

    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> IDWRegressor:
        """Keeps read-only float64 copies of the training data.

        Parameters
        ----------
        X : array-like of shape (n_training, n_features)
            Finite real numbers; a data frame's column names become
            ``feature_names_in_``.
        y : array-like of shape (n_training,) or (n_training, n_outputs)
            Finite real numbers.

        Returns
        -------
        self
        """
        power = _checked_power(self.p)
        _thread_count(self.n_jobs)
        _checked_chunk_size(self.chunk_size, stacklevel=3)
        self._fitted = self._validated_model(X, y, power, _get_feature_names(X))
        return self

    def _validated_model(
        self, X: Any, y: Any, power: float, feature_names: npt.NDArray[np.object_] | None
    ) -> _Fitted:
        # validate_data(self, ..., reset=True) would record n_features_in_ and
        # feature_names_in_ on the estimator one by one; these are read from the
        # snapshot instead, so the checks it makes are called directly.
        X, y = check_X_y(X, y, dtype=np.float64, order="C", multi_output=True, y_numeric=True, estimator=self)
        y = check_array(y, dtype=np.float64, ensure_2d=False, input_name="y", estimator=self)
        n_training, n_features = X.shape
        if n_training * n_features > _INT32_MAX:
            raise ValueError(f"X holds {n_training * n_features} values; at most {_INT32_MAX} are supported")
        if feature_names is not None:
            feature_names = _frozen(feature_names, dtype=object)
            if feature_names.shape != (n_features,) or not all(
                isinstance(name, str) for name in feature_names
            ):
                raise ValueError(f"feature names must be one string per column of X, got {feature_names!r}")
        return _fitted_model(X, y, power, feature_names)

    # Prediction -------------------------------------------------------------------

    def _prediction_call(self, X: Any) -> tuple[_Fitted, npt.NDArray[np.float64], float, int]:
        """The snapshot, the validated points, the current power and the thread count."""
        fitted = self._fitted
        while fitted is None:
            check_is_fitted(self)  # raises unless another thread fitted it meanwhile
            fitted = self._fitted
        power = _checked_power(self.p)
        threads = _thread_count(self.n_jobs)
        _checked_chunk_size(self.chunk_size, stacklevel=4)
        while True:
            # validate_data returns a finite float64 ndarray of the right width as it is
            # when fit saw no feature names, and converts a list that NumPy reads as
            # float64 to the same values; such inputs skip it, for its cost. Anything
            # else, refusals included, is left to it.
            if fitted.feature_names is None:
                candidate = X
                if type(X) is list:
                    try:
                        candidate = np.asarray(X)
                    except (TypeError, ValueError):
                        candidate = None
                if (
                    type(candidate) is np.ndarray
                    and candidate.dtype is _FLOAT64
                    and candidate.ndim == 2
                    and candidate.shape[1] == fitted.xt.shape[1]
                    and np.isfinite(candidate).all()
                ):
                    points = candidate
                    break
            points = validate_data(self, X, reset=False, dtype=np.float64, ensure_min_samples=0)
            current = self._fitted
            if current is fitted or current is None:
                break
            fitted = current  # validated against a model installed meanwhile: once more
        # Aligned as well as contiguous: an array unpickled from a byte stream (as
        # Dask's workers receive it) may start anywhere, and the engine refuses
        # doubles that are not aligned.
        if not (points.flags.c_contiguous and points.flags.aligned):
            points = np.require(points, dtype=np.float64, requirements=["C_CONTIGUOUS", "ALIGNED"])
        return fitted, points, power, threads

    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Predictions at the points X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Zero rows give an empty result.

        Returns
        -------
        ndarray of shape (n_samples,) for 1-D training outputs, else (n_samples, n_outputs)
        """
        fitted, points, power, threads = self._prediction_call(X)
        result = _engine.predict(fitted.xt, fitted.yt, points, power, threads=threads, scaled=True)
        return result[:, 0] if fitted.outputs.ndim == 1 else result

    def predict_gradient(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Derivatives of the predictions with respect to each input coordinate.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_features) for 1-D training outputs, else
        (n_samples, n_features, n_outputs): entry [i, k] (or [i, k, c]) is the
        derivative of prediction i (output c) along coordinate k of point i. At a
        training point the gradient is zero.
        """
        fitted, points, power, threads = self._prediction_call(X)
        result = _engine.predict_gradient(fitted.xt, fitted.yt, points, power, threads=threads, scaled=True)
        return result[..., 0] if fitted.outputs.ndim == 1 else result

    # Pickling ---------------------------------------------------------------------
    # The estimator's state is its parameters and training data, from which unpickling
    # builds a fresh snapshot after the checks of fit.

    def __getstate__(self) -> dict[str, Any]:
        state: dict[str, Any] = {"format": _PICKLE_FORMAT, "params": self.get_params(deep=False)}
        fitted = self._fitted
        if fitted is not None:
            state["training_inputs"] = fitted.xt
            state["training_outputs"] = fitted.outputs
            state["fitted_power"] = fitted.p
            state["feature_names"] = fitted.feature_names
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Everything is checked before anything is set, so that a refused state leaves
        # the estimator as it was.
        if not isinstance(state, dict):
            raise TypeError(
                f"cannot restore the pickled {type(self).__name__}: its state must be a dict, "
                f"got {type(state).__name__}"
            )
        version = state.get("format")
        if version not in _READABLE_PICKLE_FORMATS:
            raise ValueError(
                f"cannot restore an {type(self).__name__} pickled in format {version!r}; "
                f"this version reads formats {', '.join(map(str, _READABLE_PICKLE_FORMATS))}"
            )
        try:
            params, fitted = self._restored_state(version, state)
        except (TypeError, ValueError) as error:
            raise type(error)(f"cannot restore the pickled {type(self).__name__}: {error}") from error
        for name, value in params.items():
            setattr(self, name, value)
        if fitted is None:
            self.__dict__.pop("_fitted", None)
        else:
            self._fitted = fitted

    def _restored_state(self, version: int, state: dict[str, Any]) -> tuple[dict[str, Any], _Fitted | None]:
        """The parameters and the model of a pickled state, checked as ``fit`` checks them."""

        def entry(mapping: dict[str, Any], key: str, where: str) -> Any:
            try:
                return mapping[key]
            except KeyError:
                raise ValueError(f"{where} has no entry {key!r}") from None

        names = ("p", "chunk_size", "n_jobs")
        if version == 1:
            params = {
                "p": entry(state, "p", "the state"),
                "chunk_size": entry(state, "chunk_size", "the state"),
            }
            params["n_jobs"] = None
        else:
            params = entry(state, "params", "the state")
            if not isinstance(params, dict):
                raise TypeError(f"the state's params must be a dict, got {type(params).__name__}")
            unknown = sorted(map(repr, set(params) - set(names)))
            if unknown:
                raise ValueError(f"the state's params hold unknown names: {', '.join(unknown)}")
            params = {name: entry(params, name, "the state's params") for name in names}
        _checked_power(params["p"])
        _thread_count(params["n_jobs"])
        _chunk_rows(params["chunk_size"])
        if "training_inputs" not in state:
            return params, None
        power = _checked_power(entry(state, "fitted_power", "the state"))
        fitted = self._validated_model(
            state["training_inputs"],
            entry(state, "training_outputs", "the state"),
            power,
            state.get("feature_names"),
        )
        return params, fitted
