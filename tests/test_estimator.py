"""IDWRegressor: predictions and gradients from the batch engine (the ordered sums over
PyIDW's matrices to the last bit, finite results where those leave the range of doubles),
scikit-learn's conventions and tools, validation, threads, pickling."""

import base64
import copy
import copyreg
import fractions
import inspect
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import threading
import tomllib
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse
from packaging.version import Version
from sklearn.base import clone, is_regressor
from sklearn.compose import TransformedTargetRegressor
from sklearn.datasets import load_diabetes
from sklearn.exceptions import NotFittedError as ScikitLearnNotFittedError
from sklearn.metrics import r2_score
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.validation import check_is_fitted

from pelmo.surrogate_models import IDWRegressor, NotFittedError, idw
from pelmo.surrogate_models.quelvin import PyIDW
from support import ROOT, bits, run_python
from support.environments import index_environment
from support.sanitized import not_sanitized

DEFAULT_PARAMS = {"p": 2.0, "n_neighbors": None, "taper": False, "n_jobs": None}

FITTED_ATTRIBUTES = (
    "training_inputs_",
    "training_outputs_",
    "n_features_in_",
    "n_outputs_",
    "feature_names_in_",
)


def sequential_products(matrix, outputs):
    """sum_j matrix[i, j] * outputs[j, c] in increasing j from +0.0, in Python floats."""
    n, nt = matrix.shape
    result = np.empty((n, outputs.shape[1]))
    for i in range(n):
        for c in range(outputs.shape[1]):
            total = 0.0
            for j in range(nt):
                total = total + float(matrix[i, j]) * float(outputs[j, c])
            result[i, c] = total
    return result


def native_matrix(xt, p, x, kx=None):
    """The weight matrix (or its derivative along kx) straight from PyIDW."""
    nt, nx = xt.shape
    model = PyIDW()
    model.setup(nx, nt, p, np.ascontiguousarray(xt).reshape(-1))
    jac = np.empty(len(x) * nt)
    if kx is None:
        model.compute_jac(len(x), np.ascontiguousarray(x).reshape(-1), jac)
    else:
        model.compute_jac_derivs(len(x), kx, np.ascontiguousarray(x).reshape(-1), jac)
    return jac.reshape(len(x), nt)


def reference_computation(xt, y, p, x, rows, kx=None):
    """The estimator's results as they have always been computed: PyIDW's weight (or
    derivative) matrix of each chunk of ``rows`` points, then for each output column the
    running sums of the products along the training points, the last one plus +0.0."""
    nt, nx = xt.shape
    outputs = np.asarray(y, dtype=np.float64).reshape(nt, -1)
    kernel = PyIDW()
    kernel.setup(nx, nt, p, np.ascontiguousarray(xt, dtype=np.float64).reshape(-1))
    result = np.empty((len(x), outputs.shape[1]))
    for start in range(0, len(x), rows):
        chunk = np.ascontiguousarray(x[start : start + rows], dtype=np.float64)
        jac = np.empty(len(chunk) * nt)
        if kx is None:
            kernel.compute_jac(len(chunk), chunk.reshape(-1), jac)
        else:
            kernel.compute_jac_derivs(len(chunk), kx, chunk.reshape(-1), jac)
        matrix = jac.reshape(len(chunk), nt)
        for c in range(outputs.shape[1]):
            result[start : start + len(chunk), c] = (
                np.add.accumulate(matrix * outputs[:, c], axis=1)[:, -1] + 0.0
            )
    return result


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20240611)
    xt = rng.uniform(-2.0, 2.0, size=(15, 3))
    x = np.vstack([rng.uniform(-2.5, 2.5, size=(17, 3)), xt[[4, 0, 9]]])
    y = rng.normal(size=(15, 2)) * [1.0, 1e6]
    return xt, x, y


@pytest.fixture(scope="module")
def many(data):
    """Enough distinct points for the engine to split them over threads, training points
    and near misses among them."""
    xt, x, _ = data
    rng = np.random.default_rng(7)
    points = rng.uniform(-2.5, 2.5, size=(4000, 3))
    points[::97] = xt[rng.integers(0, len(xt), size=len(points[::97]))]
    points[5::101] = np.nextafter(xt[rng.integers(0, len(xt), size=len(points[5::101]))], 9.0)
    return np.vstack([x, points])


@pytest.fixture(scope="module")
def diabetes():
    return load_diabetes(return_X_y=True)


# --- results ----------------------------------------------------------------------------------


@pytest.mark.parametrize("p", [2.0, 1.5, 0.5, 7.0])
@pytest.mark.parametrize("outputs", ["1-D", "2-D"])
def test_predictions_are_the_weight_matrix_times_the_outputs(data, p, outputs):
    xt, x, y = data
    y_fit = y[:, 0] if outputs == "1-D" else y
    estimator = IDWRegressor(p=p).fit(xt, y_fit)
    expected = sequential_products(native_matrix(xt, p, x), y_fit.reshape(len(xt), -1))
    predicted = estimator.predict(x)
    assert predicted.shape == ((len(x),) if outputs == "1-D" else (len(x), 2))
    assert predicted.dtype == np.float64
    assert np.array_equal(bits(predicted.reshape(len(x), -1)), bits(expected))


@pytest.mark.parametrize("p", [2.0, 3.5])
@pytest.mark.parametrize("outputs", ["1-D", "2-D"])
def test_gradient_is_the_derivative_matrices_times_the_outputs(data, p, outputs):
    xt, x, y = data
    y_fit = y[:, 0] if outputs == "1-D" else y
    estimator = IDWRegressor(p=p).fit(xt, y_fit)
    gradient = estimator.predict_gradient(x)
    assert gradient.shape == ((len(x), 3) if outputs == "1-D" else (len(x), 3, 2))
    gradient = gradient.reshape(len(x), 3, -1)
    for kx in range(3):
        expected = sequential_products(native_matrix(xt, p, x, kx), y_fit.reshape(len(xt), -1))
        assert np.array_equal(bits(gradient[:, kx]), bits(expected)), kx


@pytest.mark.parametrize("rows", [1, 7, 4096])
@pytest.mark.parametrize("n_jobs", [None, 1, 2, -1])
def test_results_are_those_of_the_reference_computation_for_every_n_jobs_and_chunking(
    data, many, n_jobs, rows
):
    # Rows in the normal range of doubles: every one keeps the bits of the ordered sums,
    # whichever chunks of points the reference computes them in.
    xt, _, y = data
    for y_fit in (y[:, 1], y):
        estimator = IDWRegressor(p=2.5, n_jobs=n_jobs).fit(xt, y_fit)
        expected = reference_computation(xt, y_fit, 2.5, many, rows)
        assert np.array_equal(bits(estimator.predict(many).reshape(len(many), -1)), bits(expected))
        gradient = estimator.predict_gradient(many).reshape(len(many), 3, -1)
        for kx in range(3):
            expected = reference_computation(xt, y_fit, 2.5, many, rows, kx)
            assert np.array_equal(bits(gradient[:, kx]), bits(expected)), kx


def test_a_row_gets_the_same_bits_alone_or_among_others_for_every_n_jobs(data, many):
    # Scaled rows (points of 1e160, and points 1e-200 from the training point at the
    # origin) among exact ones, so that threads and the engine's groups of rows mix both.
    xt, _, y = data
    xt, y = np.vstack([xt, np.zeros((1, 3))]), np.vstack([y, [[1.0, -1.0]]])
    points = many.copy()
    points[1::9] *= 1e160
    points[4::9] *= 1e-200
    kept = np.ones(len(points), dtype=bool)
    kept[1::9] = kept[4::9] = False
    single = IDWRegressor(p=2.5).fit(xt, y)
    every = slice(0, None, 13)
    alone = np.concatenate([single.predict(points[i : i + 1]) for i in range(len(points))[every]])
    alone_gradient = np.concatenate(
        [single.predict_gradient(points[i : i + 1]) for i in range(len(points))[every]]
    )
    for n_jobs in (None, 1, 2, -1):
        estimator = IDWRegressor(p=2.5, n_jobs=n_jobs).fit(xt, y)
        prediction, gradient = estimator.predict(points), estimator.predict_gradient(points)
        assert np.isfinite(prediction).all() and np.isfinite(gradient).all()
        assert np.array_equal(bits(prediction[every]), bits(alone)), n_jobs
        assert np.array_equal(bits(gradient[every]), bits(alone_gradient)), n_jobs
        # The rows left as they were keep the bits they have among exact rows only.
        assert np.array_equal(bits(prediction[kept]), bits(estimator.predict(many)[kept]))
        assert np.array_equal(bits(gradient[kept]), bits(estimator.predict_gradient(many)[kept]))


def test_gradient_is_the_slope_of_the_predictions(data):
    xt, x, y = data
    estimator = IDWRegressor(p=2.5).fit(xt, y)
    points = x[:5]
    gradient = estimator.predict_gradient(points)
    step = 1e-6
    for kx in range(3):
        shift = np.zeros(3)
        shift[kx] = step
        slope = (estimator.predict(points + shift) - estimator.predict(points - shift)) / (2 * step)
        np.testing.assert_allclose(gradient[:, kx], slope, rtol=1e-5, atol=1e-6 * np.abs(y).max())


def test_training_points_reproduce_their_outputs_with_zero_gradient(data):
    xt, _, y = data
    estimator = IDWRegressor().fit(xt, y)
    assert np.array_equal(bits(estimator.predict(xt)), bits(y))
    assert np.array_equal(bits(estimator.predict_gradient(xt)), bits(np.zeros((15, 3, 2))))


def test_power_zero_averages_and_negative_powers_favour_far_points_but_training_points_keep_their_outputs():
    xt = np.array([[0.0], [1.0], [10.0]])
    y = np.array([0.0, 3.0, 9.0])
    points = np.array([[0.5], [4.0]])
    distances = np.abs(points - xt.T)
    for p in (0.0, -2.0):
        estimator = IDWRegressor(p=p).fit(xt, y)
        weights = distances**-p
        np.testing.assert_allclose(estimator.predict(points), weights @ y / weights.sum(axis=1), rtol=1e-14)
        assert np.array_equal(bits(estimator.predict(xt)), bits(y))
    np.testing.assert_allclose(IDWRegressor(p=0.0).fit(xt, y).predict(points), [y.mean()] * 2, rtol=1e-15)
    # At 0.5, nearly all the weight is on the farthest point (10.0, output 9.0).
    assert IDWRegressor(p=-2.0).fit(xt, y).predict([[0.5]])[0] > 8.9


@pytest.mark.parametrize("method", ["predict", "predict_gradient"])
def test_docstrings_give_the_shapes_the_methods_return(data, method):
    xt, x, y = data
    returns = inspect.getdoc(getattr(IDWRegressor, method)).split("Returns\n-------\n", 1)[1]
    sizes = {"n_samples": len(x), "n_features": 3, "n_outputs": 2}
    documented = [
        tuple(sizes[name.strip()] for name in shape.split(",") if name.strip())
        for shape in re.findall(r"\((n_samples[^)]*)\)", returns)
    ]
    assert documented == [
        getattr(IDWRegressor().fit(xt, outputs), method)(x).shape for outputs in (y[:, 0], y)
    ]


def test_sum_of_negative_zero_products_is_positive_zero():
    # The sum starts from +0.0; a running sum started from the first product would give -0.0.
    estimator = IDWRegressor().fit([[0.0], [1.0]], [-0.0, -0.0])
    assert bits(estimator.predict([[0.25]])).tolist() == bits([0.0]).tolist()


# --- beyond the normal range of doubles ----------------------------------------------------------

ONE_ULP_ABOVE_1 = float(np.nextafter(1.0, 2.0))
TRIANGLE = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]

# name: (X, y, points, p); what the ordered sums alone gave in the comments.
BEYOND_RANGE = {
    "p=40, training points 1e-9 apart": ([[0.0], [1e-9]], [0.0, 1.0], [[3e-10]], 40.0),  # NaN
    "p=1e3": (  # NaN where the raw weight of the nearest training point overflows
        [[0.0, 0.0], [1.0, 0.5], [2.5, -1.0]],
        [1.0, 2.0, 4.0],
        [[0.4, 0.1], [1.6, 0.0], [3.0, 3.0]],
        1e3,
    ),
    "1e-300 spacings": (  # every point an exact hit on the first training point: 1.0, gradient 0
        [[0.0, 0.0], [1e-300, 0.0], [0.0, 3e-300]],
        [1.0, 2.0, 4.0],
        [[0.4e-300, 1e-300], [2e-300, 2e-300]],
        2.0,
    ),
    "p=-70, weights overflow": ([[0.0], [1e5], [-3e5]], [1.0, 2.0, 3.0], [[10.0], [2e5]], -70.0),  # NaN
    "p=2, 1e-100 from a training point": (TRIANGLE, [0.0, 1.0, 2.0], [[1e-100, 0.0], [0.0, -1e-100]], 2.0),
    "p=10, one ulp from a training point": (TRIANGLE, [0.0, 1.0, 2.0], [[ONE_ULP_ABOVE_1, 0.0]], 10.0),
    "coordinates of 1e70": (  # gradient 0 instead of about 1e-70 times that of coordinates of 1
        [[0.0, 0.0], [1e70, 0.0], [0.0, 1e70]],
        [0.0, 1.0, 2.0],
        [[0.3e70, 0.4e70], [0.9e70, 0.2e70]],
        2.0,
    ),
}


@pytest.mark.parametrize("name", BEYOND_RANGE)
def test_finite_inputs_give_finite_results_close_to_the_high_precision_reference(name):
    from test_engine_scaled import assert_close, reference

    X, y, points, p = BEYOND_RANGE[name]
    outputs = np.column_stack([y, np.multiply(y, -3.0) + 0.5])
    want = reference(np.array(X), outputs, np.array(points), p)
    two = IDWRegressor(p=p, n_jobs=2).fit(X, outputs)
    prediction, gradient = two.predict(points), two.predict_gradient(np.array(points))
    assert prediction.shape == (len(points), 2) and gradient.shape == (len(points), len(X[0]), 2)
    assert_close(prediction, want[1], "prediction")
    assert_close(gradient, want[2], "gradient")
    # One output: the first column of two, to the last bit.
    one = IDWRegressor(p=p).fit(np.array(X), y)
    assert np.array_equal(bits(one.predict(points)), bits(prediction[:, 0]))
    assert np.array_equal(bits(one.predict_gradient(points)), bits(gradient[..., 0]))


@pytest.mark.parametrize("p", [300.0, 1e3])
def test_large_powers_give_finite_predictions_on_the_diabetes_data(diabetes, p):
    # Fitted on the first 300 rows, predicting the other 142: with p = 300 the ordered sums
    # alone gave NaN for 120 of them (sums of weights of about 1e300 that overflow).
    from test_engine_scaled import assert_close, reference

    X, y = diabetes
    estimator = IDWRegressor(p=p, n_jobs=-1).fit(X[:300], y[:300])
    prediction = estimator.predict(X[300:])
    gradient = estimator.predict_gradient(X[300:])
    assert prediction.shape == (142,) and gradient.shape == (142, 10)
    assert np.isfinite(prediction).all() and np.isfinite(gradient).all()
    want = reference(X[:300], y[:300, None], X[300:310], p)
    assert_close(prediction[:10, None], want[1], "prediction")
    # Cross-validation scores, NaN before, are finite too.
    assert np.isfinite(cross_val_score(IDWRegressor(p=p), X, y, cv=3)).all()


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["nearest", "farthest"])
def test_large_powers_tend_to_the_nearest_training_point_and_negative_ones_to_the_farthest(sign):
    rng = np.random.default_rng(17)
    X = rng.uniform(-1.0, 1.0, size=(40, 2))
    y = rng.normal(size=(40, 2))
    points = rng.uniform(-1.0, 1.0, size=(60, 2))
    distances = ((points[:, None, :] - X[None, :, :]) ** 2).sum(axis=2)
    target = y[distances.argmin(axis=1) if sign > 0 else distances.argmax(axis=1)]
    errors = []
    for p in (10.0, 100.0, 1e3, 1e4, 1e6):
        estimator = IDWRegressor(p=sign * p).fit(X, y)
        prediction, gradient = estimator.predict(points), estimator.predict_gradient(points)
        assert np.isfinite(prediction).all() and np.isfinite(gradient).all()
        errors.append(np.abs(prediction - target).max())
    assert all(later <= earlier for earlier, later in zip(errors, errors[1:])), errors
    assert errors[0] > 1e-3 and errors[-1] == 0.0, errors


def input_forms():
    """Ways of handing the same values to fit and predict: through the fast paths and
    through scikit-learn's validation (Fortran order; data frames, whose column names fit
    records and predict checks)."""
    forms = [np.array, lambda a: a.tolist(), np.asfortranarray]
    try:
        import pandas
    except ImportError:
        return forms
    return forms + [lambda a: pandas.DataFrame(a, columns=[f"x{k}" for k in range(a.shape[1])])]


@pytest.mark.parametrize("p", [2.0, 2.5, 1.0, 3.3, 40.0, -1.5])
def test_results_do_not_depend_on_the_units_of_the_inputs(p):
    # Multiplying all inputs by c, from 1e-100 to 1e100, leaves predictions alone and divides
    # gradients by c, to rounding: at c = 1 the rows stay in the normal range and get the
    # ordered sums' bits; at other scales, for all powers here but 1 and -1.5, many rows
    # are scaled.
    rng = np.random.default_rng(int(p * 10) + 400)
    forms = input_forms()
    for trial in range(3):
        nx, nt = int(rng.integers(1, 5)), int(rng.integers(2, 30))
        X, y = rng.standard_normal((nt, nx)), rng.standard_normal((nt, 2))
        points = rng.standard_normal((12, nx))
        points[0] = X[nt // 2]  # an exact hit at every scale
        base = IDWRegressor(p=p).fit(X, y)
        want, want_gradient = base.predict(points), base.predict_gradient(points)
        floor = 1e-4 * cancelled_terms(X, y, points, p)
        for i, exponent in enumerate([-100.0, 100.0, *rng.uniform(-100.0, 100.0, 5)]):
            c = 10.0**exponent
            form = forms[(trial + i) % len(forms)]
            what = f"trial {trial}, c = {c:.3g}, input {(trial + i) % len(forms)}"
            for y_fit in (y[:, 1], y):
                estimator = IDWRegressor(p=p, n_jobs=(None, -1)[i % 2]).fit(form(X * c), y_fit)
                prediction = estimator.predict(form(points * c))
                gradient = estimator.predict_gradient(form(points * c))
                assert prediction.shape == (12,) + y_fit.shape[1:], what
                assert gradient.shape == (12, nx) + y_fit.shape[1:], what
                columns = slice(None) if y_fit.ndim == 2 else 1
                assert_relatively_close(prediction, want[:, columns], what)
                assert_relatively_close(
                    gradient * c, want_gradient[:, :, columns], what, floor=floor[:, :, columns]
                )
                assert np.array_equal(bits(prediction[0]), bits(y_fit[nt // 2])), what
                assert not gradient[0].any(), what


def cancelled_terms(xt, yt, points, p):
    """Per gradient entry (n, nx, ny), the size of the terms the quotient rule cancels:
    sum_j q_j (|a_jk| + |A_k|) |y_jc|, with a_jk = -p (x_k - xt_jk) / d2_j and
    A_k = sum_j q_j a_jk. A row kept exact is within a few eps of it, not of the gradient."""
    diff = points[:, None, :] - xt[None, :, :]
    d2 = (diff**2).sum(axis=2)[..., None]
    with np.errstate(divide="ignore", invalid="ignore"):
        slopes = np.where(d2 > 0, -p * diff / d2, 0.0)
    q = native_matrix(xt, p, points)
    mean_slope = np.einsum("ij,ijk->ik", q, slopes)
    return np.einsum("ij,ijk,jc->ikc", q, np.abs(slopes) + np.abs(mean_slope)[:, None, :], np.abs(yt))


def assert_relatively_close(got, want, what, rtol=1e-9, floor=None):
    """Finite, and each entry within rtol of the largest entry of its row, or of ``floor``
    where that is larger."""
    got, want = (np.asarray(a).reshape(len(a), -1) for a in (got, want))
    assert np.isfinite(got).all(), what
    scale = np.abs(want).max(axis=1, keepdims=True)
    if floor is not None:
        scale = np.maximum(scale, np.reshape(floor, want.shape))
    error = np.abs(got - want)
    assert (error <= rtol * scale).all(), f"{what}: worst {(error / np.maximum(scale, 1e-300)).max():.3g}"


def test_inputs_are_converted_to_float64_once_and_compared_as_values(data):
    xt, x, y = data
    reference = IDWRegressor().fit(xt, y)
    fortran = IDWRegressor().fit(np.asfortranarray(xt), np.asfortranarray(y))
    strided = np.zeros((len(x), 6))
    strided[:, ::2] = x
    raw = np.zeros(x.nbytes + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 8 + 3
    unaligned = raw[start : start + x.nbytes].view(np.float64).reshape(x.shape)
    unaligned[...] = x
    assert not unaligned.flags.aligned
    for prediction in (
        fortran.predict(x),
        reference.predict(strided[:, ::2]),
        reference.predict(x.tolist()),
        reference.predict(unaligned),
        reference.predict(x.astype(">f8")),
        reference.predict(x.astype(object)),
    ):
        assert np.array_equal(bits(prediction), bits(reference.predict(x)))
    # Finite values whose sum overflows.
    huge = np.array([[1e308, 1e308, 1e308]])
    assert np.array_equal(bits(reference.predict(huge)), bits(reference.predict(huge.tolist())))
    ints = IDWRegressor().fit(np.array([[0, 1], [2, 3], [5, 1]]), [1, 2, 3])
    floats = IDWRegressor().fit([[0.0, 1.0], [2.0, 3.0], [5.0, 1.0]], [1.0, 2.0, 3.0])
    query = np.array([[1, 1], [4, 2]], dtype=np.int32)
    assert np.array_equal(bits(ints.predict(query)), bits(floats.predict(query.astype(float))))


def test_fit_keeps_private_read_only_copies(data):
    xt, x, y = data
    inputs, outputs = xt.copy(), y.copy()
    estimator = IDWRegressor().fit(inputs, outputs)
    before = estimator.predict(x)
    inputs += 1.0
    outputs *= 2.0
    assert np.array_equal(bits(estimator.predict(x)), bits(before))
    assert estimator.n_features_in_ == 3 and estimator.n_outputs_ == 2
    for attribute in (estimator.training_inputs_, estimator.training_outputs_):
        with pytest.raises(ValueError, match="read-only"):
            attribute[0] = 0.0
        with pytest.raises(ValueError, match="cannot set WRITEABLE flag"):
            attribute.flags.writeable = True
    assert np.array_equal(bits(estimator.training_inputs_), bits(xt))
    assert np.array_equal(bits(estimator.training_outputs_), bits(y))


def test_empty_prediction_inputs_give_empty_results(data):
    xt, _, y = data
    one = IDWRegressor().fit(xt, y[:, 0])
    two = IDWRegressor().fit(xt, y)
    for empty in (np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64)):
        assert one.predict(empty).shape == (0,)
        assert two.predict(empty).shape == (0, 2)
        assert one.predict_gradient(empty).shape == (0, 3)
        assert two.predict_gradient(empty).shape == (0, 3, 2)


# --- refusals -----------------------------------------------------------------------------------

FIT_REFUSALS = [
    ([1.0, 2.0], [1.0, 2.0], ValueError, "(?s)Expected 2D array, got 1D array instead.*Reshape your data"),
    ([[[1.0]]], [1.0], ValueError, "Found array with dim 3"),
    (
        np.zeros((0, 2)),
        np.zeros(0),
        ValueError,
        r"0 sample\(s\) \(shape=\(0, 2\)\) while a minimum of 1 is required",
    ),
    (
        np.zeros((3, 0)),
        np.zeros(3),
        ValueError,
        r"0 feature\(s\) \(shape=\(3, 0\)\) while a minimum of 1 is required",
    ),
    (np.zeros((3, 2)), np.zeros(2), ValueError, r"inconsistent numbers of samples: \[3, 2\]"),
    (np.zeros((3, 2)), np.zeros((3, 1, 1)), ValueError, "Found array with dim 3"),
    (np.zeros((3, 2)), np.zeros((3, 0)), ValueError, r"0 feature\(s\) \(shape=\(3, 0\)\)"),
    ([[0.0], [np.nan]], [1.0, 2.0], ValueError, "Input X contains NaN"),
    ([[0.0], [None]], [1.0, 2.0], ValueError, "Input X contains NaN"),
    ([[0.0], [1.0]], [1.0, np.inf], ValueError, "Input y contains infinity"),
    ([["a"], ["b"]], [1.0, 2.0], ValueError, "could not convert string to float"),
    ([[0.0], [1.0]], ["a", "b"], ValueError, "could not convert string to float"),
    ([[0.0], [1.0]], [1j, 2.0], ValueError, "Complex data not supported"),
    ([[0.0], [1.0, 2.0]], [1.0, 2.0], ValueError, "inhomogeneous"),
    (
        scipy.sparse.csr_matrix(np.eye(2)),
        [1.0, 2.0],
        TypeError,
        "Sparse data was passed for X, but dense data is required",
    ),
    (
        np.eye(2),
        scipy.sparse.csr_matrix(np.eye(2)),
        TypeError,
        "Sparse data was passed for y, but dense data is required",
    ),
    (np.eye(2), None, ValueError, "IDWRegressor requires y to be passed, but the target y is None"),
]


@pytest.mark.parametrize("X, y, error, message", FIT_REFUSALS)
def test_fit_refuses_unusable_training_data_and_keeps_the_previous_fit(data, X, y, error, message):
    xt, x, outputs = data
    estimator = IDWRegressor().fit(xt, outputs)
    before = estimator.predict(x)
    with pytest.raises(error, match=message):
        estimator.fit(X, y)
    assert np.array_equal(bits(estimator.predict(x)), bits(before))
    assert estimator.n_features_in_ == 3


PARAMETER_REFUSALS = [
    ({"p": "2"}, TypeError, "p must be a real number, got str"),
    ({"p": True}, TypeError, "p must be a real number, got bool"),
    ({"p": None}, TypeError, "p must be a real number, got NoneType"),
    ({"p": float("nan")}, ValueError, "p must be finite, got nan"),
    ({"p": -float("inf")}, ValueError, "p must be finite, got -inf"),
    ({"p": 10**400}, ValueError, r"p must be finite, got a value beyond the range of float \(int\)"),
    ({"p": -(10**400)}, ValueError, r"p must be finite, got a value beyond the range of float \(int\)"),
    (
        {"p": fractions.Fraction(10**400, 3)},
        ValueError,
        r"p must be finite, got a value beyond the range of float \(Fraction\)",
    ),
    ({"n_jobs": 0}, ValueError, "n_jobs must not be 0: use None or 1 for one thread, -1 for all cores"),
    ({"n_jobs": 1.5}, TypeError, "n_jobs must be an integer or None, got float"),
    ({"n_jobs": "2"}, TypeError, "n_jobs must be an integer or None, got str"),
    ({"n_jobs": True}, TypeError, "n_jobs must be an integer or None, got bool"),
]


@pytest.mark.parametrize("params, error, message", PARAMETER_REFUSALS)
def test_bad_hyper_parameters_are_refused_by_fit_and_by_the_prediction_methods(data, params, error, message):
    xt, x, y = data
    estimator = IDWRegressor(**params)  # the constructor stores parameters unchecked
    assert estimator.get_params() == DEFAULT_PARAMS | params
    with pytest.raises(error, match=message):
        estimator.fit(xt, y)
    assert not hasattr(estimator, "n_features_in_")
    fitted = IDWRegressor().fit(xt, y).set_params(**params)
    for method in (fitted.predict, fitted.predict_gradient):
        with pytest.raises(error, match=message):
            method(x)


PREDICT_REFUSALS = [
    (np.zeros(3), ValueError, "(?s)Expected 2D array, got 1D array instead.*Reshape your data"),
    (np.zeros((2, 2)), ValueError, "X has 2 features, but IDWRegressor is expecting 3 features as input"),
    (np.zeros((2, 4)), ValueError, "X has 4 features, but IDWRegressor is expecting 3 features as input"),
    (np.zeros((2, 3, 1)), ValueError, "Found array with dim 3"),
    (np.full((2, 3), np.inf), ValueError, "Input X contains infinity"),
    (np.array([[0.0, 1.0, np.nan]]), ValueError, "Input X contains NaN"),
    (np.array([[1e308, 1e308, np.nan]]), ValueError, "Input X contains NaN"),
    (np.zeros((2, 3), dtype=complex), ValueError, "Complex data not supported"),
    ("abc", ValueError, "could not convert string to float"),
    (
        scipy.sparse.csr_matrix(np.eye(3)),
        TypeError,
        "Sparse data was passed for X, but dense data is required",
    ),
    # Lists: those NumPy reads as finite float64 of the right width skip validate_data.
    ([0.0, 1.0, 2.0], ValueError, "(?s)Expected 2D array, got 1D array instead.*Reshape your data"),
    ([[0.0, 1.0]], ValueError, "X has 2 features, but IDWRegressor is expecting 3 features as input"),
    ([[0.0, 1.0, np.nan]], ValueError, "Input X contains NaN"),
    ([[1e308, 1e308, np.inf]], ValueError, "Input X contains infinity"),
    ([[0.0, 1.0, None]], ValueError, "Input X contains NaN"),
    ([[0.0, 1.0, 2.0], [1.0]], ValueError, "inhomogeneous"),
    ([[0.0, 1.0, 2j]], TypeError, r"float\(\) argument must be a string or a real number, not 'complex'"),
    ([["0.0", "1.0", "x"]], ValueError, "could not convert string to float"),
]


@pytest.mark.parametrize("X, error, message", PREDICT_REFUSALS)
def test_prediction_refuses_unusable_points(data, X, error, message):
    xt, _, y = data
    estimator = IDWRegressor().fit(xt, y)
    for method in (estimator.predict, estimator.predict_gradient):
        with pytest.raises(error, match=message):
            method(X)


def test_before_fit_predictions_are_refused_and_fitted_attributes_absent(data):
    xt, x, y = data
    assert NotFittedError is ScikitLearnNotFittedError
    estimator = IDWRegressor()
    for method in (estimator.predict, estimator.predict_gradient):
        with pytest.raises(NotFittedError, match="This IDWRegressor instance is not fitted yet") as info:
            method(x)
        assert isinstance(info.value, ValueError) and isinstance(info.value, AttributeError)
    for name in FITTED_ATTRIBUTES:
        assert not hasattr(estimator, name)
    with pytest.raises(NotFittedError):
        check_is_fitted(estimator)
    estimator.fit(xt, y)
    check_is_fitted(estimator)
    assert [hasattr(estimator, name) for name in FITTED_ATTRIBUTES] == [True] * 4 + [False]
    with pytest.raises(AttributeError, match="'IDWRegressor' object has no attribute 'feature_names_in_'"):
        _ = estimator.feature_names_in_
    assert vars(estimator).keys() == {"p", "n_neighbors", "taper", "n_jobs", "_fitted"}


def test_fit_and_predictions_warn_nothing(data):
    xt, x, y = data
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fitted = IDWRegressor(n_jobs=2).fit(xt, y)
        fitted.predict(x)
        fitted.predict_gradient(x)


def test_p_is_the_only_positional_parameter():
    assert IDWRegressor(3.0).get_params() == DEFAULT_PARAMS | {"p": 3.0}
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        IDWRegressor(2.0, 4)
    with pytest.raises(TypeError, match="unexpected keyword argument 'chunk_size'"):
        IDWRegressor(chunk_size=4)


def test_n_jobs_becomes_a_thread_count_of_at_least_one(monkeypatch):
    monkeypatch.setattr(idw._threads, "_cpu_count", lambda: 6)
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    counts = {n_jobs: idw._thread_count(n_jobs) for n_jobs in (None, 1, 4, 32, -1, -2, -6, -7, -100)}
    assert counts == {None: 1, 1: 1, 4: 4, 32: 32, -1: 6, -2: 5, -6: 1, -7: 1, -100: 1}
    assert idw._thread_count(np.int64(-1)) == 6


# --- scikit-learn's tools ----------------------------------------------------------------------

# Runs in a child, where SCIPY_ARRAY_API=1 is set before SciPy is imported, so that the
# array API check runs too instead of being skipped.
CHECK_ESTIMATOR = """
import json, warnings
import sklearn
from sklearn.utils.estimator_checks import check_estimator
from pelmo.surrogate_models import IDWRegressor

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    results = check_estimator(IDWRegressor(), on_fail=None)
print(json.dumps({
    "version": sklearn.__version__,
    "results": [[r["check_name"], r["status"], repr(r["exception"])] for r in results],
    "skip_warnings": [str(w.message) for w in caught if w.category.__name__ == "SkipTestWarning"],
}))
"""


def assert_every_check_passes(report):
    names = [name for name, _, _ in report["results"]]
    assert len(names) >= 50, names
    assert {
        "check_estimators_unfitted",
        "check_n_features_in_after_fitting",
        "check_complex_data",
        "check_estimator_sparse_matrix",
        "check_supervised_y_2d",
        "check_fit2d_predict1d",
        "check_requires_y_none",
        "check_regressor_data_not_an_array",
    } <= set(names)
    assert [result for result in report["results"] if result[1] != "passed"] == []
    assert report["skip_warnings"] == []


@pytest.fixture(scope="module")
def scipy_array_api_env():
    return {**os.environ, "SCIPY_ARRAY_API": "1"}


def test_check_estimator_passes_every_check(scipy_array_api_env):
    proc = run_python(CHECK_ESTIMATOR, env=scipy_array_api_env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert_every_check_passes(json.loads(proc.stdout))


def test_cross_validation_and_grid_search_over_a_scaling_pipeline(diabetes):
    X, y = diabetes
    pipeline = make_pipeline(StandardScaler(), IDWRegressor())
    by_hand = []
    for train, test in KFold(5).split(X):
        scaler = StandardScaler().fit(X[train])
        model = IDWRegressor().fit(scaler.transform(X[train]), y[train])
        by_hand.append(r2_score(y[test], model.predict(scaler.transform(X[test]))))
    scores = cross_val_score(pipeline, X, y, cv=5)  # scored by the estimator's own score: R^2
    assert np.array_equal(bits(scores), bits(by_hand))
    assert np.array_equal(bits(cross_val_score(pipeline, X, y, cv=5, scoring="r2")), bits(scores))

    powers = [1.0, 2.0, 4.0]
    search = GridSearchCV(pipeline, {"idwregressor__p": powers}, cv=5).fit(X, y)
    means = [
        cross_val_score(clone(pipeline).set_params(idwregressor__p=p), X, y, cv=5).mean() for p in powers
    ]
    np.testing.assert_allclose(search.cv_results_["mean_test_score"], means, rtol=1e-13)
    assert search.best_params_ == {"idwregressor__p": powers[int(np.argmax(means))]}
    best = make_pipeline(StandardScaler(), IDWRegressor(p=search.best_params_["idwregressor__p"])).fit(X, y)
    assert np.array_equal(bits(search.predict(X[:40])), bits(best.predict(X[:40])))


def test_scikit_learn_recognises_and_composes_the_regressor(diabetes):
    X, y = diabetes
    estimator = IDWRegressor(p=3.0, n_jobs=2)
    assert is_regressor(estimator)
    assert repr(estimator) == "IDWRegressor(n_jobs=2, p=3.0)"
    copied = clone(estimator.fit(X[:300], y[:300]))
    assert copied.get_params() == estimator.get_params() and not hasattr(copied, "n_features_in_")
    html = estimator._repr_html_()
    assert "IDWRegressor" in html and "n_jobs" in html
    assert estimator.score(X[300:], y[300:]) == r2_score(y[300:], estimator.predict(X[300:]))
    logged = TransformedTargetRegressor(regressor=IDWRegressor(), func=np.log, inverse_func=np.exp)
    logged.fit(X[:300], y[:300])
    direct = np.exp(IDWRegressor().fit(X[:300], np.log(y[:300])).predict(X[300:]))
    assert np.array_equal(bits(logged.predict(X[300:])), bits(direct))


def test_parameters_follow_scikit_learn_conventions(data):
    xt, x, y = data
    estimator = IDWRegressor(p=3.0)
    assert estimator.get_params() == DEFAULT_PARAMS | {"p": 3.0}
    assert type(estimator)(**estimator.get_params()).get_params() == estimator.get_params()
    with pytest.raises(ValueError, match="Invalid parameter 'q' for estimator IDWRegressor"):
        estimator.set_params(q=1)
    assert estimator.fit(xt, y) is estimator
    # A power changed after fit takes effect at once, as if the estimator had been refitted.
    assert estimator.set_params(p=1.25) is estimator
    refitted = IDWRegressor(p=1.25).fit(xt, y)
    assert np.array_equal(bits(estimator.predict(x)), bits(refitted.predict(x)))
    assert np.array_equal(bits(estimator.predict_gradient(x)), bits(refitted.predict_gradient(x)))
    state = dict(vars(estimator))
    estimator.predict(x)
    assert vars(estimator) == state  # predicting with the new power leaves the fitted state alone


def test_data_frames_give_feature_names_that_predictions_must_match(diabetes):
    pandas = pytest.importorskip(
        "pandas", reason="pandas is not installed (it comes with requirements-dev.txt)"
    )
    X, y = diabetes
    frame = pandas.DataFrame(X[:, :3], columns=["age", "sex", "bmi"])
    estimator = IDWRegressor().fit(frame, y)
    assert estimator.feature_names_in_.tolist() == ["age", "sex", "bmi"]
    with pytest.raises(ValueError, match="read-only"):
        estimator.feature_names_in_[0] = "x"
    assert np.array_equal(
        bits(estimator.predict(frame)), bits(IDWRegressor().fit(X[:, :3], y).predict(X[:, :3]))
    )
    with pytest.raises(ValueError, match="Feature names must be in the same order as they were in fit"):
        estimator.predict(frame[["sex", "age", "bmi"]])
    with pytest.raises(ValueError, match="Feature names unseen at fit time:\n- bp"):
        estimator.predict(frame.rename(columns={"bmi": "bp"}))
    with pytest.warns(
        UserWarning, match="X does not have valid feature names, but IDWRegressor was fitted with"
    ):
        estimator.predict(X[:5, :3])
    with pytest.warns(
        UserWarning, match="X does not have valid feature names, but IDWRegressor was fitted with"
    ):
        estimator.predict(X[:5, :3].tolist())
    restored = pickle.loads(pickle.dumps(estimator))
    assert restored.feature_names_in_.tolist() == ["age", "sex", "bmi"]
    # Refitting on an array drops the names.
    assert not hasattr(estimator.fit(X[:, :3], y), "feature_names_in_")


def test_a_refit_on_another_thread_gives_predictions_of_one_model_or_the_other():
    # With the larger model, the engine splits the points over the estimator's two threads.
    rng = np.random.default_rng(3)
    models = [(rng.uniform(size=(nt, 2)), rng.normal(size=nt)) for nt in (5, 400)]
    points = rng.uniform(size=(120, 2))
    expected = [
        (bits(IDWRegressor().fit(*m).predict(points)), bits(IDWRegressor().fit(*m).predict_gradient(points)))
        for m in models
    ]
    estimator = IDWRegressor(n_jobs=2).fit(*models[0])
    wrong, seen = [], set()
    predicting = threading.Event()
    predicting.set()

    def refit():
        # Until the predictions are done (each one has a bounded number of rounds).
        i = 0
        while predicting.is_set():
            i += 1
            estimator.fit(*models[i % 2])

    def predict():
        try:
            for _ in range(300):
                for got, kind in ((estimator.predict(points), 0), (estimator.predict_gradient(points), 1)):
                    matches = [
                        i for i, results in enumerate(expected) if np.array_equal(bits(got), results[kind])
                    ]
                    seen.update(matches)
                    if not matches:
                        wrong.append(got)
        except Exception as error:
            wrong.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        refitting = threading.Thread(target=refit)
        refitting.start()
        threads = [threading.Thread(target=predict) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        predicting.clear()
        refitting.join()
        sys.setswitchinterval(interval)
    assert len(wrong) == 0
    assert seen == {0, 1}


# --- pickling ------------------------------------------------------------------------------------


@pytest.mark.parametrize("outputs", ["1-D", "2-D"])
def test_pickling_rebuilds_an_identical_estimator(data, outputs):
    xt, x, y = data
    y_fit = y[:, 1] if outputs == "1-D" else y
    estimator = IDWRegressor(p=1.75, n_jobs=-1).fit(xt, y_fit)
    for restored in (
        pickle.loads(pickle.dumps(estimator, protocol=pickle.HIGHEST_PROTOCOL)),
        pickle.loads(pickle.dumps(estimator, protocol=2)),
        copy.deepcopy(estimator),
        copy.copy(estimator),
    ):
        # A snapshot of its own, even from a shallow copy: nothing shared, nothing writeable.
        for mine, theirs in zip(restored._fitted, estimator._fitted):
            assert not (isinstance(mine, np.ndarray) and np.shares_memory(mine, theirs))
        assert not restored.training_inputs_.flags.writeable
        assert restored.get_params() == DEFAULT_PARAMS | {"p": 1.75, "n_jobs": -1}
        assert restored.training_outputs_.shape == y_fit.shape
        assert np.array_equal(bits(restored.predict(x)), bits(estimator.predict(x)))
        assert np.array_equal(bits(restored.predict_gradient(x)), bits(estimator.predict_gradient(x)))


def test_pickled_state_is_the_parameters_and_the_training_data(data):
    xt, x, y = data
    estimator = IDWRegressor(p=2.5).fit(xt, y)
    state = estimator.__getstate__()
    assert set(state) == {
        "format",
        "params",
        "training_inputs",
        "training_outputs",
        "fitted_power",
        "feature_names",
        "sample_weight",
        "fitted_neighbors",
        "fitted_taper",
    }
    assert state["format"] == 3 and state["params"] == DEFAULT_PARAMS | {"p": 2.5}
    unfitted = pickle.loads(pickle.dumps(IDWRegressor(p=4.0)))
    assert unfitted.get_params() == DEFAULT_PARAMS | {"p": 4.0}
    with pytest.raises(NotFittedError):
        unfitted.predict(x)
    with pytest.raises(ValueError, match="pickled in format 99; this version reads formats 1, 2, 3"):
        IDWRegressor().__setstate__(state | {"format": 99})
    # An unfitted state leaves an estimator unfitted, whatever it was before.
    estimator.__setstate__(IDWRegressor().__getstate__())
    assert not hasattr(estimator, "n_features_in_")


# Pickled by the estimator of format 1 (parameters p and chunk_size): IDWRegressor(p=1.5,
# chunk_size=2) fitted on OLD_X and OLD_Y, protocol 4.
OLD_PICKLE = base64.b64decode(
    "gASVxQEAAAAAAACMGnBlbG1vLnN1cnJvZ2F0ZV9tb2RlbHMuaWR3lIwMSURXUmVncmVzc29ylJOUKYGUfZQojAZmb3JtYXSUSwGM"
    "AXCURz/4AAAAAAAAjApjaHVua19zaXpllEsCjA90cmFpbmluZ19pbnB1dHOUjBZudW1weS5fY29yZS5tdWx0aWFycmF5lIwMX3Jl"
    "Y29uc3RydWN0lJOUjAVudW1weZSMB25kYXJyYXmUk5RLAIWUQwFilIeUUpQoSwFLBEsChpRoDIwFZHR5cGWUk5SMAmY4lImIh5RS"
    "lChLA4wBPJROTk5K/////0r/////SwB0lGKJQ0AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA8D8AAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "8D8AAAAAAADwPwAAAAAAAPA/lHSUYowQdHJhaW5pbmdfb3V0cHV0c5RoC2gOSwCFlGgQh5RSlChLAUsESwKGlGgYiUNAAAAAAAAA"
    "AAAAAAAAAADwPwAAAAAAAPA/AAAAAAAAAEAAAAAAAADwPwAAAAAAAAhAAAAAAAAAAEAAAAAAAAAUQJR0lGKMDGZpdHRlZF9wb3dl"
    "cpRHP/gAAAAAAAB1Yi4="
)
OLD_X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
OLD_Y = np.array([[0.0, 1.0], [1.0, 2.0], [1.0, 3.0], [2.0, 5.0]])


def test_pickles_of_format_1_still_load_without_their_chunk_size():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        restored = pickle.loads(OLD_PICKLE)
        points = [[0.25, 0.5], [1.0, 0.0], [3.0, -1.0]]
        assert restored.get_params() == DEFAULT_PARAMS | {"p": 1.5}
        assert "chunk_size" not in vars(restored)
        fresh = IDWRegressor(p=1.5).fit(OLD_X, OLD_Y)
        assert np.array_equal(bits(restored.predict(points)), bits(fresh.predict(points)))
        assert np.array_equal(bits(restored.predict_gradient(points)), bits(fresh.predict_gradient(points)))


def test_pickles_of_format_2_with_a_chunk_size_load_without_it(data):
    xt, x, y = data
    estimator = IDWRegressor(p=2.5, n_jobs=2).fit(xt, y)
    state = estimator.__getstate__()
    state["params"] = state["params"] | {"chunk_size": 3}
    restored = pickle.loads(pickle.dumps(PickledState(state)))
    assert restored.get_params() == DEFAULT_PARAMS | {"p": 2.5, "n_jobs": 2} and "chunk_size" not in vars(
        restored
    )
    assert np.array_equal(bits(restored.predict(x)), bits(estimator.predict(x)))


STATE_REFUSALS = [
    ({"training_inputs": np.array([[0.0, 0.0, np.nan]] * 15)}, ValueError, "Input X contains NaN"),
    ({"training_outputs": np.full(15, np.inf)}, ValueError, "Input y contains infinity"),
    (
        {"training_inputs": np.zeros((0, 3)), "training_outputs": np.zeros(0)},
        ValueError,
        r"0 sample\(s\) \(shape=\(0, 3\)\) while a minimum of 1 is required",
    ),
    ({"training_inputs": np.zeros((15, 0))}, ValueError, r"0 feature\(s\)"),
    ({"training_outputs": np.zeros(14)}, ValueError, r"inconsistent numbers of samples: \[15, 14\]"),
    ({"training_inputs": np.zeros(15)}, ValueError, "Expected 2D array"),
    ({"training_inputs": np.zeros((15, 3), dtype=complex)}, ValueError, "Complex data not supported"),
    ({"fitted_power": float("nan")}, ValueError, "p must be finite, got nan"),
    ({"fitted_power": "2"}, TypeError, "p must be a real number, got str"),
    (
        {"feature_names": np.array(["a", "b"], dtype=object)},
        ValueError,
        "feature names must be one string per column",
    ),
    (
        {"feature_names": np.array(["a", "b", 3], dtype=object)},
        ValueError,
        "feature names must be one string",
    ),
]


@pytest.mark.parametrize(
    "format_version, change, error, message",
    [(version, *case) for version in (2, 3) for case in STATE_REFUSALS]
    + [(1, *case) for case in STATE_REFUSALS if "feature_names" not in case[0]],
)
def test_unpickling_refuses_training_data_that_fit_refuses(data, format_version, change, error, message):
    xt, _, y = data
    state = IDWRegressor().fit(xt, y[:, 0]).__getstate__()
    if format_version == 1:
        state = {"format": 1, "p": 2.0, "chunk_size": None} | {
            key: state[key] for key in ("training_inputs", "training_outputs", "fitted_power")
        }
    with pytest.raises(error, match=f"^cannot restore the pickled IDWRegressor: .*{message}"):
        pickle.loads(pickle.dumps(PickledState(state | change)))


def with_params(**change):
    return lambda state: state | {"params": state["params"] | change}


def without(*keys, inside=None):
    def edit(state):
        if inside is None:
            return {key: value for key, value in state.items() if key not in keys}
        return state | {inside: {key: value for key, value in state[inside].items() if key not in keys}}

    return edit


# Malformed states of format 3: each edit of a fitted estimator's state, the error and its text.
MALFORMED_STATES = [
    (with_params(p=float("nan")), ValueError, "p must be finite, got nan"),
    (with_params(p="abc"), TypeError, "p must be a real number, got str"),
    (with_params(p=True), TypeError, "p must be a real number, got bool"),
    (with_params(n_jobs=0), ValueError, "n_jobs must not be 0"),
    (with_params(n_jobs=1.5), TypeError, "n_jobs must be an integer or None, got float"),
    (with_params(n_neighbors=0), ValueError, "n_neighbors must be None or a positive integer, got 0"),
    (with_params(n_neighbors="4"), TypeError, "n_neighbors must be an integer or None, got str"),
    (with_params(taper=1), TypeError, "taper must be True or False, got int"),
    (without("taper", inside="params"), ValueError, "the state's params has no entry 'taper'"),
    (with_params(extra=1), ValueError, "the state's params hold unknown names: 'extra'"),
    (without("n_jobs", inside="params"), ValueError, "the state's params has no entry 'n_jobs'"),
    (lambda state: state | {"params": [2.0]}, TypeError, "the state's params must be a dict, got list"),
    (without("params"), ValueError, "the state has no entry 'params'"),
    (without("training_outputs"), ValueError, "the state has no entry 'training_outputs'"),
    (without("fitted_power"), ValueError, "the state has no entry 'fitted_power'"),
    (lambda state: list(state.items()), TypeError, "its state must be a dict, got list"),
]


@pytest.mark.parametrize("edit, error, message", MALFORMED_STATES)
def test_unpickling_refuses_malformed_states_and_leaves_the_estimator_as_it_was(data, edit, error, message):
    xt, x, y = data
    state = edit(IDWRegressor(p=3.0, n_jobs=2).fit(xt[:, :2] + 1.0, y[:, 1]).__getstate__())
    with pytest.raises(error, match=f"^cannot restore the pickled IDWRegressor: {message}"):
        pickle.loads(pickle.dumps(PickledState(state)))
    estimator = IDWRegressor(p=1.5).fit(xt, y)
    before = bits(estimator.predict(x)), bits(estimator.predict_gradient(x))
    with pytest.raises(error, match=f"^cannot restore the pickled IDWRegressor: {message}"):
        estimator.__setstate__(state)
    assert estimator.get_params() == DEFAULT_PARAMS | {"p": 1.5}
    assert estimator.n_features_in_ == 3 and estimator.training_outputs_.shape == y.shape
    assert np.array_equal(bits(estimator.predict(x)), before[0])
    assert np.array_equal(bits(estimator.predict_gradient(x)), before[1])


def test_a_refused_training_state_keeps_the_old_power_with_the_old_model(data):
    xt, x, y = data
    estimator = IDWRegressor(p=1.5).fit(xt, y)
    before = bits(estimator.predict(x))
    state = IDWRegressor(p=6.0).fit(xt, y).__getstate__() | {"fitted_power": float("inf")}
    with pytest.raises(ValueError, match="p must be finite, got inf"):
        estimator.__setstate__(state)
    assert estimator.p == 1.5
    assert np.array_equal(bits(estimator.predict(x)), before)


class PickledState:
    """Pickles as an IDWRegressor with the given state (as pickle protocols 0 and 1 write one)."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return copyreg._reconstructor, (IDWRegressor, object, None), self.state


# --- the package's imports ----------------------------------------------------------------------


def test_importing_the_package_or_the_core_loads_no_scikit_learn():
    proc = run_python(
        """
        import sys
        import pelmo.surrogate_models as package
        assert "numpy" not in sys.modules, "numpy imported"
        assert "pelmo.surrogate_models.quelvin" not in sys.modules, "module imported"
        assert "IDWRegressor" in dir(package)
        import pelmo.surrogate_models.quelvin
        assert "sklearn" not in sys.modules and "scipy" not in sys.modules, "scikit-learn imported"
        from pelmo.surrogate_models import IDWRegressor, NotFittedError
        assert IDWRegressor.__module__ == "pelmo.surrogate_models.idw"
        assert NotFittedError.__module__ == "sklearn.exceptions"
        try:
            package.missing
        except AttributeError as error:
            print(error)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "module 'pelmo.surrogate_models' has no attribute 'missing'\n"


def test_the_version_is_that_of_the_installed_distribution_and_read_on_first_use():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    proc = run_python(
        """
        import sys
        import pelmo.surrogate_models.quelvin
        assert "importlib.metadata" not in sys.modules, "metadata read at import"
        import pelmo
        print(pelmo.__version__)
        print("__version__" in vars(pelmo))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [declared, "True"]


# --- the oldest scikit-learn the package declares -------------------------------------------------

# The same computations in this environment and in the oldest one: the estimator's results
# must have the same bits; the scores, which scaling and scoring of both releases take part
# in, the same values to rounding.
TOOLS = """
import json, pickle, sys
import numpy as np, pandas, sklearn
from sklearn.datasets import load_diabetes
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from pelmo.surrogate_models import IDWRegressor

X, y = load_diabetes(return_X_y=True)
pipeline = make_pipeline(StandardScaler(), IDWRegressor())
search = GridSearchCV(pipeline, {"idwregressor__p": [1.0, 3.0]}, cv=3).fit(X, y)
frame = pandas.DataFrame(X[:, :4], columns=["age", "sex", "bmi", "bp"])
model = pickle.loads(pickle.dumps(IDWRegressor(p=2.5).fit(frame, np.column_stack([y, -y]))))
try:
    model.predict(frame[["sex", "age", "bmi", "bp"]])
    refused = None
except ValueError as error:
    refused = str(error).splitlines()[-1]
print(json.dumps({
    "versions": [sklearn.__version__, np.__version__],
    "cross_val_score": cross_val_score(pipeline, X, y, cv=5).tolist(),
    "grid_search": [search.best_params_, search.cv_results_["mean_test_score"].tolist()],
    "names": model.feature_names_in_.tolist(),
    "predict": model.predict(frame.iloc[::7]).tobytes().hex(),
    "gradient": model.predict_gradient(frame.iloc[::7]).tobytes().hex(),
    "refused": refused,
}))
"""


def declared_minimum(name):
    dependencies = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"]
    (minimum,) = [d.split(">=", 1)[1] for d in dependencies if d.split(">=", 1)[0].strip() == name]
    return minimum


@pytest.fixture(scope="session")
def oldest_python():
    """The Python of a venv kept under build/ with the oldest scikit-learn and the oldest NumPy
    line the package declares (and pandas), but nothing of this project."""
    requirements = [
        f"scikit-learn=={declared_minimum('scikit-learn')}",
        f"numpy=={declared_minimum('numpy')}.*",
        "pandas",
    ]
    return index_environment(ROOT / "build" / "oldest-dependencies-venv", requirements)


@pytest.mark.oldest_dependencies
@not_sanitized("runs the estimator in another environment against the release build")
def test_oldest_scikit_learn_passes_every_check_and_gives_the_same_bits(
    oldest_python, tmp_path, scipy_array_api_env
):
    from pelmo.surrogate_models import quelvin

    site = tmp_path / "site"
    shutil.copytree(
        Path(quelvin.__file__).resolve().parents[1],
        site / "pelmo",
        ignore=shutil.ignore_patterns("__pycache__"),
    )
    env = {k: v for k, v in scipy_array_api_env.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["PYTHONPATH"] = str(site)

    def run_oldest(code):
        proc = subprocess.run(
            [str(oldest_python), "-c", code],
            capture_output=True,
            text=True,
            env=env,
            cwd=str(tmp_path),
            timeout=300,
        )
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    checks = run_oldest(CHECK_ESTIMATOR)
    assert Version(checks["version"]) == Version(declared_minimum("scikit-learn"))
    assert_every_check_passes(checks)
    oldest = run_oldest(TOOLS)
    assert oldest["versions"][0] == checks["version"] and oldest["versions"][1].startswith("1.26.")
    proc = run_python(TOOLS, timeout=300)
    assert proc.returncode == 0, proc.stderr
    current = json.loads(proc.stdout)
    assert oldest.pop("versions") != current.pop("versions")
    for key in ("cross_val_score", "grid_search"):
        scores, current_scores = oldest.pop(key), current.pop(key)
        if key == "grid_search":
            assert scores[0] == current_scores[0]
            scores, current_scores = scores[1], current_scores[1]
        np.testing.assert_allclose(scores, current_scores, rtol=1e-12)
    assert oldest == current
    assert current["refused"] == "Feature names must be in the same order as they were in fit."
