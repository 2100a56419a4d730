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

With ``n_neighbors``, a prediction uses only the point's nearest training points, found
by a native search tree that ``fit`` builds (and unpickling builds again); without it,
every training point. Sample weights, and training rows merged because their inputs
are identical, weigh the raw weights; both go through the engine's local functions.

Everything a prediction reads is one immutable ``_Fitted`` snapshot, which ``fit`` and
unpickling build completely before they install it in a single assignment: a
prediction made while another thread refits the estimator uses the old model or the
new one, never parts of both.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, RegressorMixin  # type: ignore[import-untyped]
from sklearn.exceptions import NotFittedError  # type: ignore[import-untyped]
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    _check_sample_weight,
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
# feature names (chunk_size, which never changed a result, is dropped when either loads);
# format 3 the local model's parameters of fit and the sample weights.
_PICKLE_FORMAT = 3
_READABLE_PICKLE_FORMATS = (1, 2, 3)
_FLOAT64 = np.dtype(np.float64)


class _Local(NamedTuple):
    """What the engine's local functions read: the merged training set and its tree."""

    tree: Any  # the engine's capsule over xt
    yt: npt.NDArray[np.float64]  # (n_points, n_outputs)
    weights: npt.NDArray[np.float64] | None  # (n_points, 1); None: all 1
    k: int  # neighbours of a prediction point, at most n_points
    taper: bool


class _Fitted(NamedTuple):
    """The fitted model: everything a prediction reads, never changed once built."""

    xt: npt.NDArray[np.float64]  # (n_training, n_features), C-contiguous, read-only
    yt: npt.NDArray[np.float64]  # (n_training, n_outputs), C-contiguous, read-only
    p: float  # the power of fit, which pickles keep; predictions use the current one
    outputs: npt.NDArray[np.float64]  # yt in the shape y had in fit
    feature_names: npt.NDArray[np.object_] | None
    sample_weight: npt.NDArray[np.float64] | None  # as fit validated it, for pickles
    n_neighbors: int | None  # as fit checked them
    taper: bool
    local: _Local | None  # None: every training point, with the batch engine's bits


def _frozen(array: npt.ArrayLike, dtype: Any = np.float64) -> npt.NDArray[Any]:
    """A private, C-contiguous copy, returned as a read-only view: unlike the copy
    itself, a view of a read-only array cannot be made writeable again."""
    owned = np.array(array, dtype=dtype, order="C", copy=True)
    owned.flags.writeable = False
    return owned.view()


def _merged_duplicates(
    xt: npt.NDArray[np.float64], yt: npt.NDArray[np.float64], weights: npt.NDArray[np.float64]
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]] | None:
    """Rows with equal inputs (by value: -0.0 equals 0.0) as one point each, in the order
    of their first rows: the weighted mean of their outputs, the total of their weights.
    None when no two rows are equal."""
    n = xt.shape[0]
    # Only rows whose first coordinates are equal can be equal: the full rows are
    # compared among those alone (and a plain sort tells whether there are any).
    sorted_first = np.sort(xt[:, 0])
    if not (sorted_first[1:] == sorted_first[:-1]).any():
        return None
    order = np.argsort(xt[:, 0], kind="stable")
    first_values = xt[order, 0]
    same = first_values[1:] == first_values[:-1]
    if not same.any():
        return None
    in_run = np.zeros(n, dtype=bool)
    in_run[1:] |= same
    in_run[:-1] |= same
    candidates = order[in_run]
    ranking = np.lexsort(xt[candidates].T[::-1])
    ids = candidates[ranking]
    ranked = xt[ids]
    starts = np.ones(len(ids), dtype=bool)
    starts[1:] = (ranked[1:] != ranked[:-1]).any(axis=1)
    if starts.all():
        return None
    within = np.cumsum(starts) - 1
    lowest = np.full(int(within[-1]) + 1, n, dtype=np.intp)
    np.minimum.at(lowest, within, ids)
    representative = np.arange(n)
    representative[ids] = lowest[within]
    firsts = np.flatnonzero(representative == np.arange(n))
    group = np.searchsorted(firsts, representative)
    groups = len(firsts)
    total = np.bincount(group, weights=weights, minlength=groups)
    sums = np.column_stack(
        [np.bincount(group, weights=weights * yt[:, c], minlength=groups) for c in range(yt.shape[1])]
    ).reshape(groups, yt.shape[1])
    outputs = sums / total[:, None]
    alone = np.bincount(group, minlength=groups) == 1
    outputs[alone] = yt[firsts[alone]]  # a row without duplicates keeps its outputs' bits
    return xt[firsts], outputs, total


def _local_model(
    xt: npt.NDArray[np.float64],
    yt: npt.NDArray[np.float64],
    sample_weight: npt.NDArray[np.float64] | None,
    n_neighbors: int | None,
    taper: bool,
) -> _Local | None:
    """The engine's view of the model, or None where the batch engine computes it: every
    training point, none repeated, all weights 1."""
    dropped = False
    if sample_weight is None:
        weights = np.ones(xt.shape[0])
    else:
        kept = sample_weight > 0.0  # a zero weight is as if the row were not there
        dropped = not kept.all()
        xt, yt, weights = xt[kept], yt[kept], sample_weight[kept]
    merged = _merged_duplicates(xt, yt, weights)
    if merged is not None:
        xt, yt, weights = merged
    unit = bool((weights == 1.0).all())
    if n_neighbors is None and unit and merged is None and not dropped:
        return None
    tree = _engine.local_tree(np.ascontiguousarray(xt, dtype=np.float64))
    points = xt.shape[0]
    k = points if n_neighbors is None else min(n_neighbors, points)
    return _Local(
        tree,
        _frozen(yt),
        None if unit else _frozen(weights.reshape(-1, 1)),
        k,
        taper,
    )


def _fitted_model(
    xt: npt.NDArray[np.float64],
    outputs: npt.NDArray[np.float64],
    p: float,
    feature_names: npt.NDArray[np.object_] | None,
    sample_weight: npt.NDArray[np.float64] | None = None,
    n_neighbors: int | None = None,
    taper: bool = False,
) -> _Fitted:
    xt = _frozen(xt)
    outputs = _frozen(outputs)
    yt = outputs.reshape(xt.shape[0], -1)
    if sample_weight is not None:
        sample_weight = _frozen(sample_weight)
    local = _local_model(xt, yt, sample_weight, n_neighbors, taper)
    return _Fitted(xt, yt, p, outputs, feature_names, sample_weight, n_neighbors, taper, local)


def _checked_neighbors(n_neighbors: Any, n_training: int | None) -> int | None:
    # n_training None: a parameter checked before any data are known (an unpickled state).
    if n_neighbors is None:
        return None
    if isinstance(n_neighbors, (bool, np.bool_)) or not isinstance(n_neighbors, numbers.Integral):
        raise TypeError(f"n_neighbors must be an integer or None, got {type(n_neighbors).__name__}")
    k = int(n_neighbors)
    if n_training is None and k < 1:
        raise ValueError(f"n_neighbors must be None or a positive integer, got {k}")
    if n_training is not None and not 1 <= k <= n_training:
        raise ValueError(
            f"n_neighbors must be None or an integer from 1 to the number of training points "
            f"({n_training}), got {k}"
        )
    return k


def _taper_flag(taper: Any) -> bool:
    if not isinstance(taper, (bool, np.bool_)):
        raise TypeError(f"taper must be True or False, got {type(taper).__name__}")
    return bool(taper)


def _checked_taper(taper: Any, n_neighbors: Any, power: float) -> bool:
    if not _taper_flag(taper):
        return False
    if n_neighbors is None:
        raise ValueError(
            "taper=True needs n_neighbors: the weights reach zero at the distance of the "
            "(n_neighbors + 1)-th nearest training point"
        )
    if not power > 0.0:
        raise ValueError(f"taper=True needs p > 0, got {power!r}")
    return True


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


class IDWRegressor(RegressorMixin, BaseEstimator):  # type: ignore[misc]
    """Inverse-distance-weighting interpolator.

    A prediction is the mean of the training outputs weighted by
    (distance to the training point) ** -p, normalised per prediction point, over every
    training point or, with ``n_neighbors``, over the point's nearest ones. A prediction
    point that coincides with a training point gets that point's output, whatever ``p``
    is. Training rows with identical inputs are merged into one point whose output is
    the (sample-weighted) mean of theirs and whose weight is their total, so that
    predictions do not depend on the order of the rows and tend to that mean near the
    point.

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
    n_neighbors : int or None, default=None
        None: every training point weighs in. k: only the k nearest training points
        of each prediction point (by squared distance, ties broken by the lowest
        training index), their weights normalised among them; without sample weights,
        duplicates or ``taper``, a prediction has the bits of a model fitted on those
        k points alone (taken in increasing training index). From 1 to the number of
        training rows; taken at ``fit``, which builds the search tree. The model jumps
        where the set of nearest points changes.
    taper : bool, default=False
        With ``n_neighbors``: raw weights ``(1/d - 1/R) ** p``, R the distance of the
        (k+1)-th nearest training point (infinite when there is none), which fall
        continuously to zero as a neighbour reaches R, so the model is continuous
        everywhere and its gradient (which includes the movement of R) is defined
        wherever the set of nearest points does not change. Needs ``p > 0``. Taken at
        ``fit``.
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

    def __init__(
        self,
        p: float = 2.0,
        *,
        n_neighbors: int | None = None,
        taper: bool = False,
        n_jobs: int | None = None,
    ) -> None:
        self.p = p
        self.n_neighbors = n_neighbors
        self.taper = taper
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

    def fit(
        self, X: npt.ArrayLike, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> IDWRegressor:
        """Keeps read-only float64 copies of the training data (and builds the search
        tree when the model needs one).

        Parameters
        ----------
        X : array-like of shape (n_training, n_features)
            Finite real numbers; a data frame's column names become
            ``feature_names_in_``.
        y : array-like of shape (n_training,) or (n_training, n_outputs)
            Finite real numbers.
        sample_weight : array-like of shape (n_training,), default=None
            Non-negative weights that multiply the raw weights, ``w_j * d ** -p``; a
            zero weight drops its row, a weight of 2 counts as the row twice. None: all
            1. Under metadata routing, request it with ``set_fit_request``.

        Returns
        -------
        self
        """
        power = _checked_power(self.p)
        _thread_count(self.n_jobs)
        taper = _checked_taper(self.taper, self.n_neighbors, power)
        self._fitted = self._validated_model(
            X, y, power, _get_feature_names(X), sample_weight, self.n_neighbors, taper
        )
        return self

    def _validated_model(
        self,
        X: Any,
        y: Any,
        power: float,
        feature_names: npt.NDArray[np.object_] | None,
        sample_weight: Any = None,
        n_neighbors: Any = None,
        taper: bool = False,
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
        k = _checked_neighbors(n_neighbors, n_training)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)
            if not (sample_weight > 0.0).any():
                raise ValueError("Sample weights must contain at least one non-zero number.")
        return _fitted_model(X, y, power, feature_names, sample_weight, k, taper)

    # Prediction -------------------------------------------------------------------

    def _prediction_call(self, X: Any) -> tuple[_Fitted, npt.NDArray[np.float64], float, int]:
        """The snapshot, the validated points, the current power and the thread count."""
        fitted = self._fitted
        while fitted is None:
            check_is_fitted(self)  # raises unless another thread fitted it meanwhile
            fitted = self._fitted
        power = _checked_power(self.p)
        threads = _thread_count(self.n_jobs)
        if fitted.taper:
            _checked_taper(True, fitted.n_neighbors, power)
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

    def _engine_result(self, X: Any, gradient: bool) -> tuple[_Fitted, npt.NDArray[np.float64]]:
        """The engine's predictions (or gradients) of X, by the global or the local model."""
        fitted, points, power, threads = self._prediction_call(X)
        local = fitted.local
        if local is None:
            global_call = _engine.predict_gradient if gradient else _engine.predict
            return fitted, global_call(fitted.xt, fitted.yt, points, power, threads=threads, scaled=True)
        local_call = _engine.local_predict_gradient if gradient else _engine.local_predict
        result = local_call(
            local.tree,
            local.yt,
            points,
            power,
            local.k,
            weights=local.weights,
            taper=local.taper,
            threads=threads,
            scaled=True,
        )
        return fitted, result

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
        fitted, result = self._engine_result(X, gradient=False)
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
        training point the gradient is zero; with ``n_neighbors`` and no taper it is
        the gradient of the model on the point's current neighbours.
        """
        fitted, result = self._engine_result(X, gradient=True)
        return result[..., 0] if fitted.outputs.ndim == 1 else result

    # Pickling ---------------------------------------------------------------------
    # The estimator's state is its parameters and training data, from which unpickling
    # builds a fresh snapshot (and search tree) after the checks of fit.

    def __getstate__(self) -> dict[str, Any]:
        state: dict[str, Any] = {"format": _PICKLE_FORMAT, "params": self.get_params(deep=False)}
        fitted = self._fitted
        if fitted is not None:
            state["training_inputs"] = fitted.xt
            state["training_outputs"] = fitted.outputs
            state["fitted_power"] = fitted.p
            state["feature_names"] = fitted.feature_names
            state["sample_weight"] = fitted.sample_weight
            state["fitted_neighbors"] = fitted.n_neighbors
            state["fitted_taper"] = fitted.taper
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

        # chunk_size, which older states hold, never changed a result and is dropped.
        names = ("p", "n_jobs") if version < 3 else ("p", "n_neighbors", "taper", "n_jobs")
        if version == 1:
            entry(state, "chunk_size", "the state")
            params = {"p": entry(state, "p", "the state"), "n_jobs": None}
        else:
            params = entry(state, "params", "the state")
            if not isinstance(params, dict):
                raise TypeError(f"the state's params must be a dict, got {type(params).__name__}")
            unknown = sorted(map(repr, set(params) - set(names) - {"chunk_size"}))
            if unknown:
                raise ValueError(f"the state's params hold unknown names: {', '.join(unknown)}")
            params = {name: entry(params, name, "the state's params") for name in names}
        params = {"n_neighbors": None, "taper": False} | params
        # Each parameter alone: how they go together is fit's to check, since a fitted
        # estimator may hold parameters set after its fit.
        _checked_power(params["p"])
        _thread_count(params["n_jobs"])
        _taper_flag(params["taper"])
        _checked_neighbors(params["n_neighbors"], None)
        if "training_inputs" not in state:
            return params, None
        power = _checked_power(entry(state, "fitted_power", "the state"))
        neighbors = state.get("fitted_neighbors")
        fitted = self._validated_model(
            state["training_inputs"],
            entry(state, "training_outputs", "the state"),
            power,
            state.get("feature_names"),
            state.get("sample_weight"),
            neighbors,
            _checked_taper(state.get("fitted_taper", False), neighbors, power),
        )
        return params, fitted
